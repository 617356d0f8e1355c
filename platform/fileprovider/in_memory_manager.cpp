#include "platform/fileprovider/in_memory_manager.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/base/clock.h"

namespace vantrel::fp {

struct InMemoryManager::State {
  mutable std::mutex mutex;
  std::vector<Domain> domains;                               // registration order
  std::map<std::string, std::filesystem::path> preserved;    // domain identifier -> location
  std::map<Call, std::exception_ptr> failures;               // injected, non-null
  std::vector<RecordedCall> calls;                           // oldest first

  // Records the call, then throws for a stopped token or an injected failure.
  // The caller holds `mutex`.
  void enter(RecordedCall call, const std::stop_token& stop) {
    const Call kind = call.call;
    calls.push_back(std::move(call));
    throwIfCancelled(stop);
    if (const auto failure = failures.find(kind); failure != failures.end()) {
      std::rethrow_exception(failure->second);
    }
  }

  std::vector<Domain>::iterator find(const std::string& identifier) {
    return std::find_if(domains.begin(), domains.end(),
                        [&](const Domain& domain) { return domain.identifier == identifier; });
  }
};

InMemoryManager::InMemoryManager() : state_(std::make_shared<State>()) {}

InMemoryManager::InMemoryManager(std::shared_ptr<State> state, Domain bound)
    : state_(std::move(state)), bound_(std::move(bound)) {}

void InMemoryManager::registerDomain(Domain domain) {
  const std::lock_guard lock(state_->mutex);
  if (const auto existing = state_->find(domain.identifier); existing != state_->domains.end()) {
    *existing = std::move(domain);
  } else {
    state_->domains.push_back(std::move(domain));
  }
}

void InMemoryManager::setPreservedLocation(const std::string& domainIdentifier,
                                           std::optional<std::filesystem::path> location) {
  const std::lock_guard lock(state_->mutex);
  if (location) {
    state_->preserved[domainIdentifier] = std::move(*location);
  } else {
    state_->preserved.erase(domainIdentifier);
  }
}

void InMemoryManager::setFailure(Call call, std::exception_ptr error) {
  const std::lock_guard lock(state_->mutex);
  if (error) {
    state_->failures[call] = std::move(error);
  } else {
    state_->failures.erase(call);
  }
}

std::vector<InMemoryManager::RecordedCall> InMemoryManager::calls() const {
  const std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<Domain> InMemoryManager::domains(std::stop_token stop) {
  const std::lock_guard lock(state_->mutex);
  state_->enter({Call::domains, std::nullopt, std::nullopt}, stop);
  return state_->domains;
}

std::optional<std::filesystem::path> InMemoryManager::removeDomain(const Domain& domain,
                                                                  DomainRemovalMode mode,
                                                                  std::stop_token stop) {
  const std::lock_guard lock(state_->mutex);
  state_->enter({Call::removeDomain, domain, mode}, stop);
  const auto registered = state_->find(domain.identifier);
  if (registered == state_->domains.end()) return std::nullopt;
  state_->domains.erase(registered);

  std::optional<std::filesystem::path> location;
  if (const auto preserved = state_->preserved.find(domain.identifier);
      preserved != state_->preserved.end()) {
    if (mode == DomainRemovalMode::preserveDirtyUserData) location = std::move(preserved->second);
    state_->preserved.erase(preserved);
  }
  return location;
}

std::shared_ptr<Manager> InMemoryManager::managerFor(const Domain& domain, std::stop_token stop) {
  const std::lock_guard lock(state_->mutex);
  state_->enter({Call::managerFor, domain, std::nullopt}, stop);
  const auto registered = state_->find(domain.identifier);
  if (registered == state_->domains.end()) return nullptr;
  // The registered domain, not the caller's copy: it carries the system's flags.
  return std::shared_ptr<InMemoryManager>(new InMemoryManager(state_, *registered));
}

}  // namespace vantrel::fp
