#include "sync/index/finder_enumeration_tasks.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/base/error.h"
#include "sync/foundation/workspace_log.h"

namespace vantrel {

struct FinderEnumerationTasks::State {
  mutable std::mutex mutex;
  // Running work by key; a key is never reused within one set.
  std::unordered_map<std::uint64_t, std::stop_source> tasks;
  std::uint64_t nextKey = 0;
  bool invalidated = false;  // set once, never cleared; then `tasks` stays empty
};

namespace {

void runGuarded(const FinderEnumerationTasks::Work& work, std::stop_token stop) noexcept {
  try {
    work(std::move(stop));
  } catch (...) {
    workspaceLog().fault("Enumeration work ended with an error: %{private}s",
                         {describeError(std::current_exception()).description});
  }
}

}  // namespace

FinderEnumerationTasks::FinderEnumerationTasks() : state_(std::make_shared<State>()) {}

void FinderEnumerationTasks::start(const std::function<void()>& onInvalidated, Work work) {
  std::unique_lock lock(state_->mutex);
  if (state_->invalidated) {
    lock.unlock();
    if (onInvalidated) onInvalidated();
    return;
  }
  const std::uint64_t key = state_->nextKey++;
  std::stop_source stop;
  // The thread is created while the mutex is held, so its removal of `key`
  // (which takes the mutex) always follows the registration below.
  std::thread([state = state_, key, stop = stop.get_token(), work = std::move(work)]() mutable {
    runGuarded(work, std::move(stop));
    std::lock_guard ended(state->mutex);
    state->tasks.erase(key);  // already gone when the set was invalidated meanwhile
  }).detach();
  state_->tasks.emplace(key, std::move(stop));
}

void FinderEnumerationTasks::invalidate() {
  std::unordered_map<std::uint64_t, std::stop_source> running;
  {
    std::lock_guard lock(state_->mutex);
    state_->invalidated = true;
    running.swap(state_->tasks);
  }
  // Stop callbacks registered by the work run here, so never under the mutex.
  for (auto& [key, stop] : running) stop.request_stop();
}

std::size_t FinderEnumerationTasks::runningCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

}  // namespace vantrel
