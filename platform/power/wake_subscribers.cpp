/*
 * Handlers live in a map guarded by one mutex, which is released around each handler call, so a
 * handler may add or remove subscriptions. notify() publishes its thread's id for the whole round.
 * remove() and clear() erase first, then wait for that id to be cleared.
 */
#include "platform/power/wake_subscribers.h"

#include <utility>
#include <vector>

namespace vantrel::power {

WakeSource::SubscriptionId WakeSubscribers::add(WakeSource::Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_.emplace(++lastId_, std::move(handler));
  return lastId_;
}

void WakeSubscribers::remove(WakeSource::SubscriptionId id) {
  std::unique_lock lock(mutex_);
  handlers_.erase(id);
  waitUntilIdle(lock);
}

void WakeSubscribers::clear() {
  std::unique_lock lock(mutex_);
  handlers_.clear();
  waitUntilIdle(lock);
}

void WakeSubscribers::waitUntilIdle(std::unique_lock<std::mutex>& lock) {
  // Waiting here would deadlock: this thread clears the id only after the current handler has
  // returned.
  if (deliveringThread_ == std::this_thread::get_id()) return;
  idle_.wait(lock, [&] { return deliveringThread_ == std::thread::id(); });
}

void WakeSubscribers::notify() {
  std::lock_guard oneAtATime(delivering_);
  std::vector<WakeSource::SubscriptionId> ids;
  {
    std::lock_guard lock(mutex_);
    deliveringThread_ = std::this_thread::get_id();
    for (const auto& entry : handlers_) ids.push_back(entry.first);
  }
  for (const WakeSource::SubscriptionId id : ids) {
    WakeSource::Handler handler;
    {
      std::lock_guard lock(mutex_);
      const auto found = handlers_.find(id);
      if (found == handlers_.end()) continue;
      // Copied, so that a handler that erases its own entry does not destroy the callable it is
      // running in.
      handler = found->second;
    }
    try {
      handler();
    } catch (...) {
      // A handler must not throw; one that does must not silence the others.
    }
  }
  {
    std::lock_guard lock(mutex_);
    deliveringThread_ = std::thread::id();
  }
  idle_.notify_all();
}

bool WakeSubscribers::empty() const {
  std::lock_guard lock(mutex_);
  return handlers_.empty();
}

}  // namespace vantrel::power
