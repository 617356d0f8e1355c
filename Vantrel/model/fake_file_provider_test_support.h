// FakeFileProvider: the File Provider system as the application model sees
// it, in memory: registered domains, per-domain managers, enumerator signals
// and user-visible folders, with every call recorded and any kind of call
// able to fail. Thread-safe: the model calls it from its workers.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Vantrel/model/domain_control.h"
#include "platform/base/error.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/item_identifier.h"
#include "platform/fileprovider/manager.h"

namespace vantrel::testing {

class FakeFileProvider final : public fp::Manager, public DomainControl {
 public:
  // One received call: its kind ("domains", "add", "remove", "managerFor",
  // "signal", "userVisibleURL"), the domain it names (or is bound to) and,
  // for a signal, the container.
  struct Call {
    std::string kind;
    std::string domain;
    std::string container;
    friend bool operator==(const Call&, const Call&) = default;
  };

  FakeFileProvider() : state_(std::make_shared<State>()) {}

  // Set-up, not recorded.
  void registerDomain(fp::Domain domain) {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->domains, [&](const fp::Domain& d) { return d.identifier == domain.identifier; });
    state_->domains.push_back(std::move(domain));
  }
  void setPreservedLocation(std::optional<std::filesystem::path> location) {
    std::lock_guard lock(state_->mutex);
    state_->preserved = std::move(location);
  }
  void setRootFolder(std::filesystem::path folder) {
    std::lock_guard lock(state_->mutex);
    state_->rootFolder = std::move(folder);
  }
  // Calls of `kind` (for "signal", only of `container` when given) throw
  // `error` after being recorded; null clears.
  void setFailure(const std::string& kind, std::exception_ptr error, const std::string& container = {}) {
    std::lock_guard lock(state_->mutex);
    state_->failures[kind + "/" + container] = std::move(error);
  }
  // While held, each signal waits after being recorded until enough
  // signals were released (releaseSignals), or it is stopped. Ending the
  // hold lets every signal go.
  void holdSignals(bool hold) {
    {
      std::lock_guard lock(state_->mutex);
      state_->holdSignals = hold;
      state_->released = state_->signalled;
    }
    state_->changed.notify_all();
  }
  // Lets the next `count` held signals (in the order they came) go.
  void releaseSignals(std::size_t count) {
    {
      std::lock_guard lock(state_->mutex);
      state_->released += count;
    }
    state_->changed.notify_all();
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  // The calls of one kind.
  std::vector<Call> calls(const std::string& kind) const {
    std::vector<Call> found;
    for (Call& call : calls()) {
      if (call.kind == kind) found.push_back(std::move(call));
    }
    return found;
  }
  // The signalled containers, in order.
  std::vector<std::string> signalled() const {
    std::vector<std::string> containers;
    for (const Call& call : calls("signal")) containers.push_back(call.container);
    return containers;
  }
  void clearCalls() {
    std::lock_guard lock(state_->mutex);
    state_->calls.clear();
  }
  std::vector<fp::Domain> registered() const {
    std::lock_guard lock(state_->mutex);
    return state_->domains;
  }

  // fp::Manager
  std::vector<fp::Domain> domains(std::stop_token) override {
    std::lock_guard lock(state_->mutex);
    record("domains", bound_);
    return state_->domains;
  }
  std::optional<std::filesystem::path> removeDomain(const fp::Domain& domain, fp::DomainRemovalMode mode,
                                                   std::stop_token) override {
    std::lock_guard lock(state_->mutex);
    record("remove", domain.identifier);
    std::erase_if(state_->domains, [&](const fp::Domain& d) { return d.identifier == domain.identifier; });
    return mode == fp::DomainRemovalMode::preserveDirtyUserData ? state_->preserved : std::nullopt;
  }
  std::shared_ptr<fp::Manager> managerFor(const fp::Domain& domain, std::stop_token) override {
    std::lock_guard lock(state_->mutex);
    record("managerFor", domain.identifier);
    for (const fp::Domain& registered : state_->domains) {
      if (registered.identifier == domain.identifier) return std::make_shared<FakeFileProvider>(state_, domain.identifier);
    }
    return nullptr;
  }

  // DomainControl
  void addDomain(const fp::Domain& domain, std::stop_token) override {
    std::lock_guard lock(state_->mutex);
    record("add", domain.identifier);
    std::erase_if(state_->domains, [&](const fp::Domain& d) { return d.identifier == domain.identifier; });
    state_->domains.push_back(domain);
  }
  void signalEnumerator(const fp::ItemIdentifier& container, std::stop_token stop) override {
    std::unique_lock lock(state_->mutex);
    record("signal", bound_, container.rawValue());
    const std::size_t number = ++state_->signalled;
    state_->changed.wait(lock, stop, [&] { return !state_->holdSignals || number <= state_->released; });
    if (stop.stop_requested()) throw CancellationError();
  }
  std::filesystem::path userVisibleURL(const fp::ItemIdentifier& item, std::stop_token) override {
    std::lock_guard lock(state_->mutex);
    record("userVisibleURL", bound_, item.rawValue());
    return state_->rootFolder;
  }

  // A manager bound to `domain`, sharing `state`.
  struct State;
  FakeFileProvider(std::shared_ptr<State> state, std::string domain)
      : state_(std::move(state)), bound_(std::move(domain)) {}

  struct State {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<fp::Domain> domains;
    std::optional<std::filesystem::path> preserved;
    std::filesystem::path rootFolder = "/run/user/vantrel/Vantrel";
    std::map<std::string, std::exception_ptr> failures;
    bool holdSignals = false;
    std::size_t signalled = 0;  // signals received so far
    std::size_t released = 0;   // held signals numbered up to this may go
    std::vector<Call> calls;
  };

 private:
  // Records the call and throws its injected failure. Holds the mutex.
  void record(const std::string& kind, const std::string& domain, const std::string& container = {}) {
    state_->calls.push_back({kind, domain, container});
    for (const std::string& key : {kind + "/" + container, kind + "/"}) {
      const auto failure = state_->failures.find(key);
      if (failure != state_->failures.end() && failure->second) std::rethrow_exception(failure->second);
    }
  }

  std::shared_ptr<State> state_;
  std::string bound_;  // the domain of a per-domain manager; empty for the system's
};

}  // namespace vantrel::testing
