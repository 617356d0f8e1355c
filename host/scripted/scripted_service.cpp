/*
 * Keeps a small file service in memory: entries by identifier, and a journal that numbers their
 * changes. Listings read the entries, change batches walk the journal and look up what each
 * identifier is now. One mutex guards the state, and a change to entries, its journal line and the
 * save happen under a single hold of it. After persistTo the state is also written to a file, from
 * which a later process can go on; queued failures and holds stay in memory only.
 */
#include "host/scripted/scripted_service.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/base/atomic_file.h"

namespace vantrel::host::scripted {

// Never destroyed, so threads still running while the process exits can go on using it.
ScriptedService& ScriptedService::shared() {
  static auto* service = new ScriptedService();
  return *service;
}

// Adds nothing to the journal, so a change enumeration does not report it; the new value shows
// when the item is next built.
void ScriptedService::setCapabilities(const std::string& identifier, std::uint64_t capabilities) {
  std::lock_guard lock(mutex_);
  capabilities_[identifier] = capabilities;
  saveLocked();
}

std::optional<std::uint64_t> ScriptedService::capabilitiesOf(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  const auto it = capabilities_.find(identifier);
  return it == capabilities_.end() ? std::nullopt : std::optional(it->second);
}

// nextIdentifier_ is not set back, so items created after a reset do not reuse earlier
// identifiers. The state file, if set, stays in use and is overwritten with the emptied state.
void ScriptedService::reset() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  journal_.clear();
  created_.clear();
  capabilities_.clear();
  failures_.clear();
  log_.clear();
  change_ = 0;
  oldest_ = 0;
  held_.clear();
  // Requests waiting on a hold look at held_ again only when notified; clearing it alone would
  // leave them asleep.
  released_.notify_all();
  saveLocked();
}

void ScriptedService::put(const std::string& identifier, Entry entry) {
  std::lock_guard lock(mutex_);
  // For a known identifier the caller's version is ignored: stored 3 becomes 4 whatever was
  // passed. A new identifier keeps the version it came with.
  if (auto it = entries_.find(identifier); it != entries_.end()) entry.version = it->second.version + 1;
  entries_[identifier] = std::move(entry);
  // Counted up before use, so the first change is number 1 and anchor 0 lies before the whole
  // journal.
  journal_.emplace_back(++change_, identifier);
  saveLocked();
}

void ScriptedService::erase(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  entries_.erase(identifier);
  journal_.emplace_back(++change_, identifier);
  saveLocked();
}

std::optional<ScriptedService::Entry> ScriptedService::entry(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(identifier);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy, so callers can loop over it and call other methods of the service meanwhile
// without holding the lock.
std::map<std::string, ScriptedService::Entry> ScriptedService::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Failures queue up per kind of request and are handed out in the order they were added, one to
// each takeFailure.
void ScriptedService::failNext(Request request, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  failures_[request].push_back(std::move(error));
}

void ScriptedService::hold(Request request, bool held) {
  std::lock_guard lock(mutex_);
  if (held) {
    held_.insert(request);
  } else {
    held_.erase(request);
  }
  released_.notify_all();
}

std::vector<std::string> ScriptedService::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Moves only the limit that enumerateChanges compares anchors with; the journal keeps its older
// lines.
void ScriptedService::expireAnchorsBefore(std::int64_t change) {
  std::lock_guard lock(mutex_);
  oldest_ = change;
  saveLocked();
}

std::int64_t ScriptedService::currentChange() const {
  std::lock_guard lock(mutex_);
  return change_;
}

std::int64_t ScriptedService::oldestAnchor() const {
  std::lock_guard lock(mutex_);
  return oldest_;
}

// Null means no failure is scripted and the request should go on. A returned error is removed, so
// it hits one request only.
std::exception_ptr ScriptedService::takeFailure(Request request) {
  std::lock_guard lock(mutex_);
  auto& queue = failures_[request];
  if (queue.empty()) return nullptr;
  std::exception_ptr error = queue.front();
  queue.erase(queue.begin());
  return error;
}

// Saved at once, so the line outlives a killed process. Requests record before they wait, which
// lets a test see that a held one has arrived.
void ScriptedService::record(const std::string& line) {
  std::lock_guard lock(mutex_);
  log_.push_back(line);
  saveLocked();
}

std::vector<std::pair<std::string, ScriptedService::Entry>> ScriptedService::listing(const std::string& container,
                                                                                     const std::string& after,
                                                                                     std::size_t limit) const {
  std::lock_guard lock(mutex_);
  const bool everything = container == fp::ItemIdentifier::workingSet().rawValue();
  std::vector<std::pair<std::string, Entry>> items;
  // `after` need not exist any more: upper_bound finds the next identifier even if that item was
  // erased between two pages. The order is that of strings, so "item-10" comes before "item-2".
  // The limit counts matching entries only.
  for (auto it = entries_.upper_bound(after); it != entries_.end() && items.size() < limit; ++it) {
    if (everything || it->second.parent == container) items.push_back(*it);
  }
  return items;
}

ScriptedService::Changes ScriptedService::changesSince(std::int64_t change, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  Changes changes;
  changes.upTo = change;
  std::set<std::string> seen;
  // With changes 1:a, 2:b, 3:a, 4:c, a limit of 2 from 0 returns a and b, upTo 2 and more; from 2
  // it returns a and c, upTo 4 and no more.
  for (const auto& [number, identifier] : journal_) {
    if (number <= change) continue;
    if (seen.size() >= limit) {
      changes.more = true;
      break;
    }
    changes.upTo = number;
    // A repeated identifier is reported once but still moves upTo forward, as its entry is taken
    // in its present state, later changes included.
    if (!seen.insert(identifier).second) continue;
    auto it = entries_.find(identifier);
    if (it == entries_.end()) {
      changes.deleted.push_back(identifier);
    } else {
      changes.updated.emplace_back(identifier, it->second);
    }
  }
  return changes;
}

std::string ScriptedService::create(const std::string& temporaryIdentifier, Entry entry) {
  // The identifier and its entry are saved in one replacement, under one
  // lock: a save by another request in between would keep the identifier
  // without its entry, and a kill then leave a creation that names nothing.
  std::lock_guard lock(mutex_);
  // A repeated creation gets its first identifier back; the entry passed now is dropped, and
  // neither journal nor version moves.
  if (auto it = created_.find(temporaryIdentifier); it != created_.end()) return it->second;
  const std::string identifier = "item-" + std::to_string(nextIdentifier_++);
  created_[temporaryIdentifier] = identifier;
  entries_[identifier] = std::move(entry);
  journal_.emplace_back(++change_, identifier);
  saveLocked();
  return identifier;
}

std::optional<std::string> ScriptedService::createdFor(const std::string& temporaryIdentifier) const {
  std::lock_guard lock(mutex_);
  const auto it = created_.find(temporaryIdentifier);
  return it == created_.end() ? std::nullopt : std::optional(it->second);
}

// The lock is released while waiting, so other requests go on. Returns on release or on a stop
// without saying which; the caller must check its token.
void ScriptedService::waitWhileHeld(Request request, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  released_.wait(lock, stop, [&] { return !held_.contains(request); });
}

void ScriptedService::persistTo(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  file_ = file;
  const std::optional<std::string> kept = readFileIfExists(file);
  // A file that does not exist yet is started from the present state; an existing one replaces the
  // state in memory.
  if (!kept) return saveLocked();
  const nlohmann::json state = nlohmann::json::parse(*kept);
  entries_.clear();
  for (const auto& [identifier, e] : state.at("entries").items()) {
    entries_[identifier] = Entry{e.at("parent"), e.at("name"), e.at("isFolder"), e.at("contents"), e.at("version")};
  }
  journal_ = state.at("journal").get<decltype(journal_)>();
  created_ = state.at("created").get<decltype(created_)>();
  log_ = state.at("log").get<decltype(log_)>();
  change_ = state.at("change");
  oldest_ = state.at("oldest");
  nextIdentifier_ = state.at("nextIdentifier");
  // The one key that may be absent, which gives an empty map; the other keys are read with at(),
  // which throws if one is missing.
  capabilities_ = state.value("capabilities", decltype(capabilities_)());
}

// The caller must hold mutex_. Does nothing until persistTo has set a file; after that each call
// writes the whole state.
void ScriptedService::saveLocked() const {
  if (!file_) return;
  // Made an object explicitly, so that a service without entries saves {} and not null.
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [identifier, e] : entries_) {
    entries[identifier] = {{"parent", e.parent}, {"name", e.name}, {"isFolder", e.isFolder},
                           {"contents", e.contents}, {"version", e.version}};
  }
  const nlohmann::json state{{"entries", entries}, {"journal", journal_}, {"created", created_}, {"log", log_},
                             {"change", change_},  {"oldest", oldest_},   {"nextIdentifier", nextIdentifier_}, {"capabilities", capabilities_}};
  replaceFileAtomically(*file_, state.dump());
}

}  // namespace vantrel::host::scripted
