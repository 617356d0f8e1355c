/*
 * Handlers are kept in a map under ever-rising keys, so map order is registration order. One mutex
 * is held for a whole notification and the other only briefly around the map, which lets a running
 * handler call add() and remove().
 */
#include "platform/base/handler_list.h"

namespace vantrel {

std::uint64_t HandlerList::add(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  handlers_.emplace(next_, std::move(handler));
  return next_++;
}

void HandlerList::remove(std::uint64_t key) {
  // The notifying thread already holds notifying_, which is not recursive, so taking it here would
  // deadlock.
  if (notifier_.load() == std::this_thread::get_id()) {
    std::lock_guard lock(mutex_);
    handlers_.erase(key);
    return;
  }
  std::lock_guard notifying(notifying_);
  std::lock_guard lock(mutex_);
  handlers_.erase(key);
}

void HandlerList::notify() {
  std::lock_guard notifying(notifying_);
  notifier_ = std::this_thread::get_id();
  for (const auto& [key, handler] : snapshot()) {
    // The snapshot may still hold handlers that an earlier one has just removed.
    if (isRegistered(key)) handler();
  }
  notifier_ = std::thread::id();
}

bool HandlerList::empty() const {
  std::lock_guard lock(mutex_);
  return handlers_.empty();
}

std::map<std::uint64_t, std::function<void()>> HandlerList::snapshot() const {
  std::lock_guard lock(mutex_);
  return handlers_;
}

bool HandlerList::isRegistered(std::uint64_t key) const {
  std::lock_guard lock(mutex_);
  return handlers_.contains(key);
}

}  // namespace vantrel
