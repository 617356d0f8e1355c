/*
 * Forwards domain calls to the DomainControl side of a manager, looked up anew on each call.
 */
#include "Vantrel/model/domain_control.h"

#include "platform/base/error.h"

namespace vantrel {

namespace {

DomainControl& controlOf(fp::Manager& manager) {
  constexpr std::int64_t kFeatureUnsupported = 3328;
  // A cast across to a sibling base, which works only if the object's class derives from both; the
  // pointer form yields null rather than throwing std::bad_cast.
  auto* control = dynamic_cast<DomainControl*>(&manager);
  if (control == nullptr) throw CocoaError(kFeatureUnsupported, "The requested operation is not supported.");
  return *control;
}

}  // namespace

void addDomain(fp::Manager& manager, const fp::Domain& domain, std::stop_token stop) {
  controlOf(manager).addDomain(domain, std::move(stop));
}

void signalEnumerator(fp::Manager& manager, const fp::ItemIdentifier& container, std::stop_token stop) {
  controlOf(manager).signalEnumerator(container, std::move(stop));
}

std::filesystem::path userVisibleURL(fp::Manager& manager, const fp::ItemIdentifier& item, std::stop_token stop) {
  return controlOf(manager).userVisibleURL(item, std::move(stop));
}

}  // namespace vantrel
