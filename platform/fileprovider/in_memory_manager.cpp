/*
 * Simulates the File Provider system in one State, shared by every manager that managerFor() hands
 * out, so a change made through one is seen through the others. A call with a stop token locks the
 * state, passes through enter(), which records it and may throw, and then does its work under the
 * same lock. Calls on one domain first get that domain from requireDomain(). Completions,
 * observers and page answers run after the lock is released, because the mutex is not recursive
 * and they may call the manager again.
 */
#include "platform/fileprovider/in_memory_manager.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/handler_list.h"
#include "platform/fileprovider/error.h"

namespace vantrel::fp {

namespace {

using Items = std::vector<std::shared_ptr<const Item>>;

// The identifiers of `root` and of every item of `items` below it.
std::set<ItemIdentifier> subtree(const Items& items, const ItemIdentifier& root) {
  // The root counts as found even when it is not in the list, so the children of a folder that is
  // not materialized itself are still collected.
  std::set<ItemIdentifier> found{root};
  // Passes repeat until one adds nothing, because a child may be listed before its parent. With C
  // (parent B) before B (parent A) and root A, the first pass adds B, the second adds C and the
  // third ends the loop. A cycle of parents ends it too, since an identifier is inserted only
  // once.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& item : items) {
      if (found.count(item->parentItemIdentifier()) && found.insert(item->itemIdentifier()).second) grew = true;
    }
  }
  return found;
}

}  // namespace

// What all managers of one system share. The mutex guards the domains, maps and calls; `observers`
// is used with the mutex released, so that a handler can call the manager.
struct InMemoryManager::State {
  mutable std::mutex mutex;
  std::vector<Domain> domains;                                     // registration order
  std::map<std::string, std::filesystem::path> preserved;          // domain identifier -> location
  std::map<std::string, std::filesystem::path> temporaryDirectories;  // domain identifier -> folder
  std::map<std::string, Items> materialized;                       // domain identifier -> items
  std::map<std::string, std::map<ItemIdentifier, std::filesystem::path>> locations;
  std::map<Call, std::exception_ptr> failures;                     // injected, non-null
  std::vector<RecordedCall> calls;                                 // oldest first
  HandlerList observers;  // of observeMaterializedItems()

  // Records the call, then throws for a stopped token or an injected failure.
  // The caller holds `mutex`.
  void enter(RecordedCall call, const std::stop_token& stop) {
    // Copied first, because the record is moved into the list before the failure is looked up.
    const Call kind = call.call;
    // Recording comes before both throws, so a cancelled or failing call still shows in calls().
    calls.push_back(std::move(call));
    throwIfCancelled(stop);
    if (const auto failure = injected(kind)) std::rethrow_exception(failure);
  }

  // The failure injected for `kind`, or null. The caller holds `mutex`.
  std::exception_ptr injected(Call kind) const {
    const auto failure = failures.find(kind);
    return failure == failures.end() ? nullptr : failure->second;
  }

  // The caller holds `mutex` and uses the iterator before releasing it: adding or erasing a domain
  // can invalidate it.
  std::vector<Domain>::iterator find(const std::string& identifier) {
    return std::find_if(domains.begin(), domains.end(),
                        [&](const Domain& domain) { return domain.identifier == identifier; });
  }
};

namespace {

class MaterializedObservation final : public Observation {
 public:
  // The state comes as a void pointer because State is private to InMemoryManager; the shared
  // pointer still destroys it as the right type.
  MaterializedObservation(std::shared_ptr<void> state, HandlerList& observers, std::uint64_t id)
      : state_(std::move(state)), observers_(observers), id_(id) {}
  // After an explicit cancel() this removes the same id a second time, so remove() has to accept
  // an id that is already gone.
  ~MaterializedObservation() override { cancel(); }
  void cancel() override { observers_.remove(id_); }

 private:
  std::shared_ptr<void> state_;  // keeps `observers_` alive
  HandlerList& observers_;
  std::uint64_t id_;
};

// Lists a snapshot of materialized items by position.
class MaterializedEnumerator final : public Enumerator {
 public:
  static constexpr int kDefaultPageSize = 100;

  MaterializedEnumerator(Items items, std::function<std::exception_ptr()> injectedFailure)
      : items_(std::move(items)), injectedFailure_(std::move(injectedFailure)) {}

  // The flag is read once, at the start of a page, so a page already being reported still runs to
  // its finish.
  void invalidate() override { invalidated_ = true; }

  void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) override {
    if (invalidated_) return fail(*observer, CocoaError(CocoaError::userCancelled));
    // Asked anew for each page, so a failure set or cleared after the enumerator was made takes
    // effect from the next page.
    if (const auto failure = injectedFailure_()) return observer->finishEnumeratingWithError(failure);
    const auto start = position(page);
    if (!start) return fail(*observer, Error(Error::pageExpired));
    // The clamp to at least 1 makes every page advance; a suggested size of 0 would otherwise
    // issue the same position again and again.
    const auto size = static_cast<std::size_t>(std::max(1, observer->suggestedPageSize().value_or(kDefaultPageSize)));
    // With 250 items and the default size the pages start at 0, 100 and 200, under the markers
    // "100" and "200"; the third ends at 250 and gets no marker. An empty list gives one empty
    // page and finishes.
    const std::size_t end = std::min(items_.size(), *start + size);
    observer->didEnumerate(Items(items_.begin() + static_cast<std::ptrdiff_t>(*start),
                                 items_.begin() + static_cast<std::ptrdiff_t>(end)));
    if (end == items_.size()) return observer->finishEnumerating(std::nullopt);
    observer->finishEnumerating(bytesOf(std::to_string(end)));
  }

 private:
  // The stored exception has the type vantrel::Error, whatever the caller passed, so a receiver
  // recognises it by domain and code.
  static void fail(EnumerationObserver& observer, const vantrel::Error& error) {
    observer.finishEnumeratingWithError(std::make_exception_ptr(error));
  }

  // The list position a page names: 0 for the empty first page; none for a
  // page this enumerator did not issue.
  std::optional<std::size_t> position(const Page& page) const {
    if (page.empty()) return 0;
    const std::string_view text = textOf(page);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number strictly inside the list. 0 is refused because the first
    // page is the empty one, and the list's size because a page ending there issues no marker. The
    // upper bound also keeps the iterator arithmetic in enumerateItems() within the list.
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value >= items_.size()) {
      return std::nullopt;
    }
    return value;
  }

  // A constant copy needs no lock, and positions stay valid between pages even when the domain's
  // set changes meanwhile.
  const Items items_;
  const std::function<std::exception_ptr()> injectedFailure_;
  std::atomic<bool> invalidated_ = false;
};

}  // namespace

InMemoryManager::InMemoryManager() : state_(std::make_shared<State>()) {}

// `bound` is a copy, so later changes to the registered domain, its removal included, do not reach
// this manager.
InMemoryManager::InMemoryManager(std::shared_ptr<State> state, Domain bound)
    : state_(std::move(state)), bound_(std::move(bound)) {}

void InMemoryManager::registerDomain(Domain domain) {
  const std::lock_guard lock(state_->mutex);
  // Replaces the whole entry, flags included, whereas addDomain() on a known identifier changes
  // only the display name.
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

void InMemoryManager::setTemporaryDirectory(const std::string& domainIdentifier, std::filesystem::path directory) {
  const std::lock_guard lock(state_->mutex);
  state_->temporaryDirectories[domainIdentifier] = std::move(directory);
}

void InMemoryManager::setMaterializedItems(const std::string& domainIdentifier, Items items) {
  {
    // The inner block releases the lock before notify(), so an observer can read the new items at
    // once without a deadlock.
    const std::lock_guard lock(state_->mutex);
    state_->materialized[domainIdentifier] = std::move(items);
  }
  state_->observers.notify();
}

void InMemoryManager::setUserVisibleURL(const std::string& domainIdentifier, const ItemIdentifier& item,
                                        std::filesystem::path location) {
  const std::lock_guard lock(state_->mutex);
  state_->locations[domainIdentifier].insert_or_assign(item, std::move(location));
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

std::vector<ItemIdentifier> InMemoryManager::signals() const {
  const std::lock_guard lock(state_->mutex);
  std::vector<ItemIdentifier> containers;
  for (const auto& call : state_->calls) {
    // Safe to dereference: signalEnumerator() is the only place that records this kind, and it
    // fills in the item.
    if (call.call == Call::signalEnumerator) containers.push_back(*call.item);
  }
  return containers;
}

Items InMemoryManager::materializedItems(const std::string& domainIdentifier) const {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->materialized.find(domainIdentifier);
  return found == state_->materialized.end() ? Items{} : found->second;
}

std::vector<Domain> InMemoryManager::domains(std::stop_token stop) {
  const std::lock_guard lock(state_->mutex);
  state_->enter({Call::domains, std::nullopt, std::nullopt}, stop);
  return state_->domains;
}

void InMemoryManager::addDomain(const Domain& domain, std::stop_token stop) {
  const std::lock_guard lock(state_->mutex);
  state_->enter({Call::addDomain, domain, std::nullopt}, stop);
  if (const auto existing = state_->find(domain.identifier); existing != state_->domains.end()) {
    // The flags belong to the system, so adding again keeps them: a domain registered as hidden
    // stays hidden under its new name.
    existing->displayName = domain.displayName;
  } else {
    state_->domains.push_back(domain);
  }
}

std::optional<std::filesystem::path> InMemoryManager::removeDomain(const Domain& domain,
                                                                  DomainRemovalMode mode,
                                                                  std::stop_token stop) {
  const std::lock_guard lock(state_->mutex);
  state_->enter({Call::removeDomain, domain, mode}, stop);
  const auto registered = state_->find(domain.identifier);
  // Removing an unknown domain is no error, only a recorded call without effect.
  if (registered == state_->domains.end()) return std::nullopt;
  // Only the registration and the preserved location go. Materialized items, temporary directory
  // and user-visible locations stay under the identifier and apply again if the domain is added
  // back.
  state_->domains.erase(registered);

  std::optional<std::filesystem::path> location;
  if (const auto preserved = state_->preserved.find(domain.identifier);
      preserved != state_->preserved.end()) {
    // Moving the path out is fine because the entry is erased next, in every mode.
    if (mode == DomainRemovalMode::preserveDirtyUserData) location = std::move(preserved->second);
    state_->preserved.erase(preserved);
  }
  return location;
}

std::shared_ptr<Manager> InMemoryManager::managerFor(const Domain& domain, std::stop_token stop) {
  const std::lock_guard lock(state_->mutex);
  state_->enter({Call::managerFor, domain, std::nullopt}, stop);
  const auto registered = state_->find(domain.identifier);
  // Null is the answer for an unregistered domain; nothing is thrown.
  if (registered == state_->domains.end()) return nullptr;
  // The registered domain, not the caller's copy: it carries the system's flags.
  return std::shared_ptr<InMemoryManager>(new InMemoryManager(state_, *registered));
}

UserVisibleItem InMemoryManager::identifierForUserVisibleFile(const std::filesystem::path& file,
                                                              std::stop_token stop) {
  const std::lock_guard lock(state_->mutex);
  state_->enter({.call = Call::identifierForUserVisibleFile, .file = file}, stop);
  // Paths are compared as written and in full, so a file inside a located folder does not match.
  // If two items share a location, the lowest domain identifier wins, then the lowest item
  // identifier.
  for (const auto& [domainIdentifier, locations] : state_->locations) {
    for (const auto& [item, location] : locations) {
      if (location == file) return {item, domainIdentifier};
    }
  }
  return {};
}

std::unique_ptr<Observation> InMemoryManager::observeMaterializedItems(std::function<void()> changed) {
  const std::uint64_t id = state_->observers.add(std::move(changed));
  return std::make_unique<MaterializedObservation>(state_, state_->observers, id);
}

// Reads `bound_` without the lock, as it is set on construction and no method changes it. Callers
// run this before recording anything.
const Domain& InMemoryManager::requireDomain() const {
  if (!bound_) throw std::logic_error("a call on one domain needs the manager of that domain");
  return *bound_;
}

void InMemoryManager::signalEnumerator(const ItemIdentifier& container, SignalCompletion completion) {
  const Domain& domain = requireDomain();
  // Does not use enter(), which would throw: here an injected failure must reach the completion.
  // It is copied out under the lock and stays null on success.
  std::exception_ptr failure;
  {
    const std::lock_guard lock(state_->mutex);
    state_->calls.push_back({.call = Call::signalEnumerator, .domain = domain, .item = container});
    failure = state_->injected(Call::signalEnumerator);
  }
  completion(failure);
}

std::filesystem::path InMemoryManager::temporaryDirectory(std::stop_token stop) {
  const Domain& domain = requireDomain();
  const std::lock_guard lock(state_->mutex);
  state_->enter({.call = Call::temporaryDirectory, .domain = domain}, stop);
  const auto found = state_->temporaryDirectories.find(domain.identifier);
  if (found == state_->temporaryDirectories.end()) throw CocoaError(CocoaError::fileNoSuchFile);
  return found->second;
}

void InMemoryManager::waitForChangesBelow(const ItemIdentifier& item, std::stop_token stop) {
  const Domain& domain = requireDomain();
  const std::lock_guard lock(state_->mutex);
  // Recording, cancellation and an injected failure are all this call can show, so nothing
  // follows.
  state_->enter({.call = Call::waitForChangesBelow, .domain = domain, .item = item}, stop);
}

void InMemoryManager::evict(const ItemIdentifier& item, std::stop_token stop) {
  const Domain& domain = requireDomain();
  {
    const std::lock_guard lock(state_->mutex);
    state_->enter({.call = Call::evict, .domain = domain, .item = item}, stop);
    // A domain without materialized items gets an empty list here, which then ends in noSuchItem
    // below.
    Items& items = state_->materialized[domain.identifier];
    const auto evicted = subtree(items, item);
    // Moves the kept items to the front in their old order. If the end comes back, nothing matched
    // and the list is unchanged, so the throw leaves no partial eviction.
    const auto kept = std::remove_if(items.begin(), items.end(),
                                     [&](const auto& each) { return evicted.count(each->itemIdentifier()) != 0; });
    if (kept == items.end()) throw Error(Error::noSuchItem);
    items.erase(kept, items.end());
  }
  // Reached only after a successful eviction, with the lock released.
  state_->observers.notify();
}

std::filesystem::path InMemoryManager::userVisibleURL(const ItemIdentifier& item, std::stop_token stop) {
  const Domain& domain = requireDomain();
  const std::lock_guard lock(state_->mutex);
  state_->enter({.call = Call::userVisibleURL, .domain = domain, .item = item}, stop);
  const auto& locations = state_->locations[domain.identifier];
  const auto found = locations.find(item);
  if (found == locations.end()) throw Error(Error::noSuchItem);
  return found->second;
}

std::shared_ptr<Enumerator> InMemoryManager::enumeratorForMaterializedItems() {
  const Domain& domain = requireDomain();
  const std::lock_guard lock(state_->mutex);
  // Recorded without enter(), because an injected failure has to appear on the enumerator's pages
  // and not when it is made.
  state_->calls.push_back({.call = Call::enumeratorForMaterializedItems, .domain = domain});
  // Captures the shared state, not this manager, so the enumerator may outlive the manager. The
  // lock inside is taken when a page is asked for, after the outer one is gone; calling this
  // function here would deadlock.
  auto failure = [state = state_] {
    const std::lock_guard inner(state->mutex);
    return state->injected(Call::enumeratorForMaterializedItems);
  };
  return std::make_shared<MaterializedEnumerator>(state_->materialized[domain.identifier], std::move(failure));
}

}  // namespace vantrel::fp
