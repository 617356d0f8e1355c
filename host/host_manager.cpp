/*
 * Answers the fp::Manager calls inside the host's process by passing them to the Host, or to the
 * DomainHost of the bound domain. bound() looks that domain up anew each time, so a call made
 * after its removal fails. Materialized items are served in pages by one function, which the
 * enumerator here and the socket's request share. Changes to them are reported for as long as the
 * returned observation lives or until it is cancelled.
 */
#include "host/host_manager.h"

#include <stdexcept>

#include "host/host.h"
#include "platform/base/error.h"
#include "platform/fileprovider/error.h"

namespace vantrel::host {
namespace {

class HostObservation final : public fp::Observation {
 public:
  HostObservation(Host& host, std::uint64_t key) : host_(host), key_(key) {}
  ~HostObservation() override { cancel(); }
  void cancel() override {
    // exchange() clears the key before the call is made, so a second cancel(), or the destructor
    // after one, does nothing; 0 marks a registration already given up.
    if (key_ != 0) host_.removeMaterializedObserver(std::exchange(key_, 0));
  }

 private:
  Host& host_;
  std::uint64_t key_;
};

}  // namespace

// A page is the decimal offset of its first item, an empty page the start. Five items at size 2
// make the pages "", "2" and "4", the last with one entry and no next. `size` must be at least 1,
// or next would repeat the offset.
MaterializedPage materializedPage(DomainHost& domain, const fp::Page& page, std::size_t size) {
  std::size_t offset = 0;
  if (!page.empty()) {
    const std::string text(textOf(page));
    // With digits alone, and twelve at most, stoull() can neither fail to parse nor overflow.
    if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) {
      throw fp::Error(fp::Error::pageExpired);
    }
    offset = std::stoull(text);
  }
  const std::vector<ReplicaItem> items = domain.replica().materializedItems();
  MaterializedPage result;
  for (std::size_t index = offset; index < items.size() && result.entries.size() < size; ++index) {
    const ItemProperties& p = items[index].properties;
    result.entries.push_back({p.identifier, p.parent, p.filename, p.isFolder});
  }
  if (offset + result.entries.size() < items.size()) result.next = bytesOf(std::to_string(offset + result.entries.size()));
  return result;
}

DomainHost& HostManager::bound() const {
  if (!domain_) throw std::logic_error("This call needs the manager of a domain");
  return *host_.requireDomain(domain_->identifier);
}

std::vector<fp::Domain> HostManager::domains(std::stop_token stop) {
  throwIfCancelled(stop);
  return host_.domains();
}

void HostManager::addDomain(const fp::Domain& domain, std::stop_token stop) {
  throwIfCancelled(stop);
  host_.addDomain(domain);
}

std::optional<std::filesystem::path> HostManager::removeDomain(const fp::Domain& domain, fp::DomainRemovalMode mode,
                                                              std::stop_token stop) {
  throwIfCancelled(stop);
  return host_.removeDomainApart(domain, mode, std::move(stop));
}

std::shared_ptr<fp::Manager> HostManager::managerFor(const fp::Domain& domain, std::stop_token stop) {
  throwIfCancelled(stop);
  for (const fp::Domain& registered : host_.domains()) {
    // Matched by identifier alone; the manager gets the domain as registered, not as the caller
    // describes it.
    if (registered.identifier == domain.identifier) return host_.manager(registered);
  }
  return nullptr;
}

fp::UserVisibleItem HostManager::identifierForUserVisibleFile(const std::filesystem::path& file, std::stop_token stop) {
  throwIfCancelled(stop);
  return host_.identifierForUserVisibleFile(file);
}

std::unique_ptr<fp::Observation> HostManager::observeMaterializedItems(std::function<void()> changed) {
  return std::make_unique<HostObservation>(host_, host_.addMaterializedObserver(std::move(changed)));
}

void HostManager::signalEnumerator(const fp::ItemIdentifier& container, SignalCompletion completion) {
  // A failure to signal reaches the caller through `completion`, not as an exception. The success
  // call stands outside the try, so that an exception from `completion` itself does not call it a
  // second time.
  try {
    bound().signal(container);
  } catch (...) {
    if (completion) completion(std::current_exception());
    return;
  }
  if (completion) completion(nullptr);
}

std::filesystem::path HostManager::temporaryDirectory(std::stop_token stop) {
  throwIfCancelled(stop);
  return bound().replica().temporaryDirectory();
}

void HostManager::waitForChangesBelow(const fp::ItemIdentifier& item, std::stop_token stop) {
  bound().waitForChangesBelow(item, std::move(stop));
}

void HostManager::evict(const fp::ItemIdentifier& item, std::stop_token stop) {
  throwIfCancelled(stop);
  bound().evict(item);
}

std::filesystem::path HostManager::userVisibleURL(const fp::ItemIdentifier& item, std::stop_token stop) {
  throwIfCancelled(stop);
  return bound().userVisibleURL(item);
}

std::shared_ptr<fp::Enumerator> HostManager::enumeratorForMaterializedItems() {
  // The lambda shares ownership of the domain, since pages are asked for after this call has
  // returned.
  std::shared_ptr<DomainHost> domain = host_.requireDomain(bound().domain().identifier);
  return makeMaterializedEnumerator([domain](const fp::Page& page, std::size_t size, std::stop_token stop) {
    throwIfCancelled(stop);
    return materializedPage(*domain, page, size);
  });
}

}  // namespace vantrel::host
