#include "host/scripted/scripted_service.h"

#include <algorithm>
#include <set>

namespace vantrel::host::scripted {

ScriptedService& ScriptedService::shared() {
  static auto* service = new ScriptedService();
  return *service;
}

void ScriptedService::reset() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  journal_.clear();
  created_.clear();
  failures_.clear();
  log_.clear();
  change_ = 0;
  oldest_ = 0;
  held_ = false;
  released_.notify_all();
}

void ScriptedService::put(const std::string& identifier, Entry entry) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(identifier); it != entries_.end()) entry.version = it->second.version + 1;
  entries_[identifier] = std::move(entry);
  journal_.emplace_back(++change_, identifier);
}

void ScriptedService::erase(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  entries_.erase(identifier);
  journal_.emplace_back(++change_, identifier);
}

std::optional<ScriptedService::Entry> ScriptedService::entry(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(identifier);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, ScriptedService::Entry> ScriptedService::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void ScriptedService::failNext(Request request, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  failures_[request].push_back(std::move(error));
}

void ScriptedService::holdFetches(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
  released_.notify_all();
}

std::vector<std::string> ScriptedService::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void ScriptedService::expireAnchorsBefore(std::int64_t change) {
  std::lock_guard lock(mutex_);
  oldest_ = change;
}

std::int64_t ScriptedService::currentChange() const {
  std::lock_guard lock(mutex_);
  return change_;
}

std::int64_t ScriptedService::oldestAnchor() const {
  std::lock_guard lock(mutex_);
  return oldest_;
}

std::exception_ptr ScriptedService::takeFailure(Request request) {
  std::lock_guard lock(mutex_);
  auto& queue = failures_[request];
  if (queue.empty()) return nullptr;
  std::exception_ptr error = queue.front();
  queue.erase(queue.begin());
  return error;
}

void ScriptedService::record(const std::string& line) {
  std::lock_guard lock(mutex_);
  log_.push_back(line);
}

std::vector<std::pair<std::string, ScriptedService::Entry>> ScriptedService::listing(const std::string& container,
                                                                                     const std::string& after,
                                                                                     std::size_t limit) const {
  std::lock_guard lock(mutex_);
  const bool everything = container == fp::ItemIdentifier::workingSet().rawValue();
  std::vector<std::pair<std::string, Entry>> items;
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
  for (const auto& [number, identifier] : journal_) {
    if (number <= change) continue;
    if (seen.size() >= limit) {
      changes.more = true;
      break;
    }
    changes.upTo = number;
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
  std::string identifier;
  {
    std::lock_guard lock(mutex_);
    if (auto it = created_.find(temporaryIdentifier); it != created_.end()) return it->second;
    identifier = "item-" + std::to_string(nextIdentifier_++);
    created_[temporaryIdentifier] = identifier;
  }
  put(identifier, std::move(entry));
  return identifier;
}

void ScriptedService::waitWhileFetchesHeld(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  released_.wait(lock, stop, [&] { return !held_; });
}

}  // namespace vantrel::host::scripted
