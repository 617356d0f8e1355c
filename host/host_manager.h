// HostManager: the in-process fp::Manager of a Host, the one the extensions
// receive (bound to their domain) and TestHost hands to code under test.
// The socket's client (host/client) is the other implementation, for other
// processes. Holds the Host by reference: the Host outlives every extension
// it made. Thread-safe.
//
// removeDomain() may come from a thread of the extension being removed: the
// removal runs on a thread of the host's (Host::removeDomainApart), and the
// caller's token must be one that the extension's invalidation stops.
#pragma once

#include <optional>

#include "platform/fileprovider/manager.h"
#include "host/client/materialized_items.h"
#include "platform/fileprovider/page.h"

namespace vantrel::host {

class Host;

class HostManager final : public fp::Manager {
 public:
  HostManager(Host& host, std::optional<fp::Domain> domain) : host_(host), domain_(std::move(domain)) {}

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

 private:
  // The bound domain's host; std::logic_error on a system-wide manager,
  // fp::Error noSuchItem when the domain is no longer registered.
  class DomainHost& bound() const;

  Host& host_;
  const std::optional<fp::Domain> domain_;
};

// One page of a domain's materialized items (see materialized_items.h).
MaterializedPage materializedPage(class DomainHost& domain, const fp::Page& page, std::size_t size);

}  // namespace vantrel::host
