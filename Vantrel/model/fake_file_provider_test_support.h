// FakeFileProvider: the File Provider system as the application model sees
// it, in memory: registered domains, per-domain managers, enumerator signals
// and user-visible folders, with every call recorded and any kind of call
// able to fail. A domain's downloaded items, their locations and evictions
// are kept by an fp::InMemoryManager behind it (items()). Waits for pending
// changes can be held open. Thread-safe: the model calls it from its workers.
#pragma once

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/error.h"
#include "platform/fileprovider/item_identifier.h"
// Qt's "signals" keyword macro would swallow InMemoryManager::signals().
#pragma push_macro("signals")
#undef signals
#include "platform/fileprovider/in_memory_manager.h"
#pragma pop_macro("signals")
#include "platform/fileprovider/manager.h"

namespace vantrel::testing {

class FakeFileProvider final : public fp::Manager {
 public:
  // One received call: its kind ("domains", "add", "remove", "managerFor",
  // "signal", "userVisibleURL", "wait", "evict", "enumerate", "identify", "observe"), the domain it
  // names (or is bound to) and, for a signal, the container (the item for
  // the calls on one item).
  struct Call {
    std::string kind;
    std::string domain;
    std::string container;
    friend bool operator==(const Call&, const Call&) = default;
  };

  FakeFileProvider() : state_(std::make_shared<State>()) {}

  // Set-up, not recorded.
  void registerDomain(fp::Domain domain) {
    state_->items.registerDomain(domain);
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
  // While held, a signal is recorded but reported only once released
  // (releaseSignals), in the order the signals came. Ending the hold reports
  // every held signal. With `container`, only that container's signals are held.
  void holdSignals(bool hold, const std::string& container = {}) {
    std::unique_lock lock(state_->mutex);
    state_->holdSignals = hold;
    state_->holdOnly = container;
    if (!hold) reportHeld(lock, state_->held.size());
  }
  // Reports the next `count` held signals.
  void releaseSignals(std::size_t count) {
    std::unique_lock lock(state_->mutex);
    reportHeld(lock, count);
  }

  // The downloaded items, their user-visible locations and what eviction
  // left, per domain (the domains registered here are registered there).
  fp::InMemoryManager& items() { return state_->items; }
  // While held, waitForChangesBelow blocks (recorded at once) until the hold
  // ends or its call is stopped.
  void holdWaits(bool hold) {
    {
      std::lock_guard lock(state_->mutex);
      state_->holdWaits = hold;
    }
    state_->waitReleased.notify_all();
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

  void addDomain(const fp::Domain& domain, std::stop_token) override {
    state_->items.registerDomain(domain);
    std::lock_guard lock(state_->mutex);
    record("add", domain.identifier);
    std::erase_if(state_->domains, [&](const fp::Domain& d) { return d.identifier == domain.identifier; });
    state_->domains.push_back(domain);
  }
  void signalEnumerator(const fp::ItemIdentifier& container, SignalCompletion completion) override {
    std::unique_lock lock(state_->mutex);
    std::exception_ptr failure;
    try {
      record("signal", bound_, container.rawValue());
    } catch (...) {
      failure = std::current_exception();
    }
    if (state_->holdSignals && (state_->holdOnly.empty() || state_->holdOnly == container.rawValue())) {
      state_->held.emplace_back([completion = std::move(completion), failure] { completion(failure); });
      return;
    }
    lock.unlock();
    completion(failure);
  }
  // The root container is at the root folder; other items where items() has them.
  std::filesystem::path userVisibleURL(const fp::ItemIdentifier& item, std::stop_token stop) override {
    {
      std::lock_guard lock(state_->mutex);
      record("userVisibleURL", bound_, item.rawValue());
      if (item == fp::ItemIdentifier::rootContainer()) return state_->rootFolder;
    }
    return boundItems()->userVisibleURL(item, std::move(stop));
  }
  void waitForChangesBelow(const fp::ItemIdentifier& item, std::stop_token stop) override {
    std::unique_lock lock(state_->mutex);
    record("wait", bound_, item.rawValue());
    if (!state_->waitReleased.wait(lock, stop, [&] { return !state_->holdWaits; })) throw CancellationError();
  }
  void evict(const fp::ItemIdentifier& item, std::stop_token stop) override {
    {
      std::lock_guard lock(state_->mutex);
      record("evict", bound_, item.rawValue());
    }
    boundItems()->evict(item, std::move(stop));
  }
  std::shared_ptr<fp::Enumerator> enumeratorForMaterializedItems() override {
    {
      std::lock_guard lock(state_->mutex);
      record("enumerate", bound_);
    }
    return boundItems()->enumeratorForMaterializedItems();
  }

  // Answered by items() from its user-visible locations.
  fp::UserVisibleItem identifierForUserVisibleFile(const std::filesystem::path& file, std::stop_token stop) override {
    {
      std::lock_guard lock(state_->mutex);
      record("identify", bound_, file.string());
    }
    return state_->items.identifierForUserVisibleFile(file, std::move(stop));
  }
  // items() tells of its changes (setMaterializedItems, evictions). Recorded
  // as "observe", with the domain "main thread" when called on the
  // application's thread; blocks while observations are held.
  std::unique_ptr<fp::Observation> observeMaterializedItems(std::function<void()> changed) override {
    {
      std::unique_lock lock(state_->mutex);
      const bool onMainThread = QCoreApplication::instance() != nullptr &&
                                QThread::currentThread() == QCoreApplication::instance()->thread();
      record("observe", onMainThread ? "main thread" : "worker");
      // Bounded, so that a call made on the application's thread fails its
      // test instead of hanging it.
      state_->observationReleased.wait_for(lock, std::chrono::seconds(10), [&] { return !state_->holdObservations; });
      ++state_->observationsMade;
    }
    return std::make_unique<CountedObservation>(state_, state_->items.observeMaterializedItems(std::move(changed)));
  }
  // Observations handed out so far, and those not yet destroyed.
  std::size_t observationsMade() const {
    std::lock_guard lock(state_->mutex);
    return state_->observationsMade;
  }
  std::size_t liveObservations() const {
    std::lock_guard lock(state_->mutex);
    return state_->observationsMade - state_->observationsEnded;
  }
  // While held, observeMaterializedItems blocks, as a host daemon that
  // accepts a connection and does not answer.
  void holdObservations(bool hold) {
    {
      std::lock_guard lock(state_->mutex);
      state_->holdObservations = hold;
    }
    state_->observationReleased.notify_all();
  }
  std::filesystem::path temporaryDirectory(std::stop_token) override { throw unsupported(); }

  // A manager bound to `domain`, sharing `state`.
  struct State;
  FakeFileProvider(std::shared_ptr<State> state, std::string domain)
      : state_(std::move(state)), bound_(std::move(domain)) {}

  struct State {
    std::mutex mutex;
    std::vector<fp::Domain> domains;
    std::optional<std::filesystem::path> preserved;
    std::filesystem::path rootFolder = "/run/user/vantrel/Vantrel";
    std::map<std::string, std::exception_ptr> failures;
    bool holdSignals = false;
    std::string holdOnly;  // the one container whose signals are held; empty: all
    std::deque<std::function<void()>> held;  // reports of held signals, oldest first
    std::vector<Call> calls;
    bool holdWaits = false;
    bool holdObservations = false;
    std::size_t observationsMade = 0;
    std::size_t observationsEnded = 0;  // destroyed
    std::condition_variable_any observationReleased;  // notified when holdObservations ends
    std::condition_variable_any waitReleased;  // notified when holdWaits ends
    fp::InMemoryManager items;                 // downloaded items per domain
  };

 private:
  static CocoaError unsupported() { return CocoaError(CocoaError::featureUnsupported); }

  // An observation of items() that counts its end.
  class CountedObservation final : public fp::Observation {
   public:
    CountedObservation(std::shared_ptr<State> state, std::unique_ptr<fp::Observation> inner)
        : state_(std::move(state)), inner_(std::move(inner)) {}
    ~CountedObservation() override {
      inner_.reset();
      std::lock_guard lock(state_->mutex);
      ++state_->observationsEnded;
    }
    void cancel() override { inner_->cancel(); }

   private:
    std::shared_ptr<State> state_;
    std::unique_ptr<fp::Observation> inner_;
  };

  // The manager of this manager's domain in items().
  std::shared_ptr<fp::Manager> boundItems() {
    const auto manager = state_->items.managerFor(fp::Domain{.identifier = bound_, .displayName = bound_}, {});
    if (!manager) throw fp::Error(fp::Error::noSuchItem);
    return manager;
  }

  // Reports up to `count` held signals, outside the lock.
  void reportHeld(std::unique_lock<std::mutex>& lock, std::size_t count) {
    std::vector<std::function<void()>> reports;
    while (count-- > 0 && !state_->held.empty()) {
      reports.push_back(std::move(state_->held.front()));
      state_->held.pop_front();
    }
    lock.unlock();
    for (const auto& report : reports) report();
  }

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
