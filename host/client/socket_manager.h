// SocketManager: the fp::Manager of programs other than the host, which
// makes every call over the host daemon's Manager socket (protocol.h).
//
// Blocking calls run on the caller's thread, one connection each, and stop
// promptly when their token is stopped (the daemon cancels the request).
// Errors are the daemon's, thrown again as their (domain, code) says, and
// POSIXError ECONNREFUSED when no daemon is running.
//
// signalEnumerator() sends on a thread of the manager and calls its
// completion from there. observeMaterializedItems() keeps one connection to
// the daemon open for as long as the manager or an observation lives and
// calls the handlers on that connection's thread; when the daemon goes away
// it connects again (every second), and calls the handlers once when it is
// back, since the set may have changed meanwhile.
//
// A manager from managerFor() shares that machinery with the one that made
// it. Thread-safe. Destroying the last manager and observation stops and
// joins the manager's threads; this must not happen inside a handler or a
// completion of the same manager.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/fileprovider/manager.h"

namespace vantrel::host {

class SocketManager final : public fp::Manager {
 public:
  // The system-wide manager of the daemon listening at `socket`
  // (socketPath() by default).
  explicit SocketManager(std::filesystem::path socket);
  SocketManager();

  std::vector<fp::Domain> domains(std::stop_token stop) override;
  void addDomain(const fp::Domain& domain, std::stop_token stop) override;
  std::optional<std::filesystem::path> removeDomain(const fp::Domain& domain, fp::DomainRemovalMode mode,
                                                   std::stop_token stop) override;
  std::shared_ptr<fp::Manager> managerFor(const fp::Domain& domain, std::stop_token stop) override;
  fp::UserVisibleItem identifierForUserVisibleFile(const std::filesystem::path& file, std::stop_token stop) override;
  std::unique_ptr<fp::Observation> observeMaterializedItems(std::function<void()> changed) override;

  void signalEnumerator(const fp::ItemIdentifier& container, SignalCompletion completion) override;
  std::filesystem::path temporaryDirectory(std::stop_token stop) override;
  void waitForChangesBelow(const fp::ItemIdentifier& item, std::stop_token stop) override;
  void evict(const fp::ItemIdentifier& item, std::stop_token stop) override;
  std::filesystem::path userVisibleURL(const fp::ItemIdentifier& item, std::stop_token stop) override;
  std::shared_ptr<fp::Enumerator> enumeratorForMaterializedItems() override;

  class Shared;  // the connection machinery; defined in socket_manager.cpp

 private:
  SocketManager(std::shared_ptr<Shared> shared, fp::Domain domain);
  // The bound domain's identifier; std::logic_error on a system-wide manager.
  const std::string& boundDomain() const;

  std::shared_ptr<Shared> shared_;
  std::optional<fp::Domain> domain_;  // none: system-wide
};

}  // namespace vantrel::host
