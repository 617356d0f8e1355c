// The File Provider calls of the application beyond what fp::Manager offers
// today (listing, removing, per-domain managers): registering a domain,
// asking a domain to enumerate a container again, and the user-visible
// location of an item.
//
// A Manager that can answer them also derives from DomainControl; the free
// functions below are the only place the model reaches them, so that they
// move onto fp::Manager itself in one step once it carries them.
#pragma once

#include <filesystem>
#include <stop_token>

#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/item_identifier.h"
#include "platform/fileprovider/manager.h"

namespace vantrel {

class DomainControl {
 public:
  virtual ~DomainControl() = default;

  // Registers `domain` (replacing a registered one with its identifier) and
  // waits until the system has it. System-wide. Blocking.
  virtual void addDomain(const fp::Domain& domain, std::stop_token stop) = 0;
  // Asks this manager's domain to enumerate `container` again and waits for
  // the system to take the signal. Blocking.
  virtual void signalEnumerator(const fp::ItemIdentifier& container, std::stop_token stop) = 0;
  // Where the user sees `item` of this manager's domain. Blocking.
  virtual std::filesystem::path userVisibleURL(const fp::ItemIdentifier& item, std::stop_token stop) = 0;

 protected:
  DomainControl() = default;
};

// Each forwards to `manager`'s DomainControl; a Manager without one throws
// CocoaError 3328 (feature unsupported).
void addDomain(fp::Manager& manager, const fp::Domain& domain, std::stop_token stop);
void signalEnumerator(fp::Manager& manager, const fp::ItemIdentifier& container, std::stop_token stop);
std::filesystem::path userVisibleURL(fp::Manager& manager, const fp::ItemIdentifier& item, std::stop_token stop);

}  // namespace vantrel
