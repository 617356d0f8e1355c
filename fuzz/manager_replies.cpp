// The application's Manager as it reads the daemon's replies: every call of
// SocketManager, chosen by the input's first byte, meets the rest of the
// input as the daemon's answer (progress, notice, result and error lines, or
// anything else) on a socket of the fuzzer's own.
//
// Every call returns its value or throws an error of the system's model
// (vantrel::Error: the daemon's error thrown again, ProtocolError, or
// CocoaError coderReadCorrupt for a damaged domain), never anything else.
// The materialized items' enumerator reports exactly one finish; the
// signal's completion is called exactly once.
#include <future>
#include <string>

#include "fuzz/answering_server.h"
#include "fuzz/fuzz_support.h"
#include "host/client/host_client.h"
#include "host/client/socket_manager.h"
#include "platform/base/error.h"
#include "platform/fileprovider/enumeration_observer.h"
#include "platform/fileprovider/enumerator.h"

using vantrel::fuzz::require;
using vantrel::fp::ItemIdentifier;
using Json = nlohmann::json;

namespace {

const vantrel::fp::Domain kDomain{"fuzz-domain", "Fuzz"};

// The manager of the fuzzer's domain; the registering reply is the first input's business only.
vantrel::fp::Manager& domainManager(vantrel::host::SocketManager& system) {
  static std::shared_ptr<vantrel::fp::Manager> shared = [&] {
    vantrel::fuzz::answeringServer().setAnswer(
        Json{{"result", Json::array({Json{{"identifier", kDomain.identifier},
                                          {"displayName", kDomain.displayName},
                                          {"userEnabled", true},
                                          {"isDisconnected", false},
                                          {"isHidden", false}}})}}
            .dump() +
        "\n");
    auto manager = system.managerFor(kDomain, {});
    require(manager != nullptr, "the fuzzer's domain has a manager");
    return manager;
  }();
  return *shared;
}

class Observer final : public vantrel::fp::EnumerationObserver {
 public:
  void didEnumerate(std::vector<std::shared_ptr<const vantrel::fp::Item>> items) override {
    require(finishes == 0, "items come before the finish");
    for (const auto& item : items) require(item != nullptr, "an enumerated item is there");
  }
  void finishEnumerating(std::optional<vantrel::fp::Page>) override { ++finishes; }
  void finishEnumeratingWithError(std::exception_ptr error) override {
    ++finishes;
    try {
      std::rethrow_exception(error);
    } catch (const vantrel::Error&) {
    }
  }
  int finishes = 0;
};

// Runs one call; only errors of the system's model may leave it.
void callChosen(std::uint8_t choice, vantrel::host::SocketManager& system, vantrel::fp::Manager& domain) {
  const ItemIdentifier item("item");
  switch (choice % 12) {
    case 0: system.domains({}); break;
    case 1: system.addDomain(kDomain, {}); break;
    case 2: system.removeDomain(kDomain, vantrel::fp::DomainRemovalMode::preserveDirtyUserData, {}); break;
    case 3: system.managerFor(kDomain, {}); break;
    case 4: system.identifierForUserVisibleFile("/home/user/Vantrel/a.txt", {}); break;
    case 5: domain.temporaryDirectory({}); break;
    case 6: domain.waitForChangesBelow(item, {}); break;
    case 7: domain.evict(item, {}); break;
    case 8: domain.userVisibleURL(item, {}); break;
    case 9: {
      const auto observer = std::make_shared<Observer>();
      domain.enumeratorForMaterializedItems()->enumerateItems(observer, vantrel::fp::initialPageSortedByName());
      require(observer->finishes == 1, "a page of materialized items finishes once");
      break;
    }
    case 10: {
      std::promise<std::exception_ptr> completed;
      domain.signalEnumerator(ItemIdentifier::workingSet(), [&](std::exception_ptr error) { completed.set_value(error); });
      if (const std::exception_ptr error = completed.get_future().get()) std::rethrow_exception(error);
      break;
    }
    default: {
      // The notices of an observation of materialized items, as its watcher reads them.
      const vantrel::host::HostClient client(vantrel::fuzz::answeringServer().socket());
      client.call("observeMaterializedItems", Json::object(), nullptr, [](const Json&) {}, {});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static vantrel::host::SocketManager system(vantrel::fuzz::answeringServer().socket());
  vantrel::fp::Manager& domain = domainManager(system);
  vantrel::fuzz::answeringServer().setAnswer(vantrel::fuzz::textOf(data + 1, size - 1));
  try {
    callChosen(data[0], system, domain);
  } catch (const vantrel::Error&) {
  }
  return 0;
}
