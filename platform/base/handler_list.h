// HandlerList: registered callbacks that are notified one notification at a
// time, so that removing a handler can promise it is not running.
//
// remove() returns only when the handler is not running and will never run
// again, except when it is called from inside a notification (the handler
// removing itself or another): that call returns at once, and the removed
// handler is not called again after the running one returns. A handler must
// not add or remove handlers of the list from a thread other than the
// notifying one while it waits for that thread (remove() would wait for it).
//
// Thread-safe. Handlers run on the thread that calls notify().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vantrel {

class HandlerList {
 public:
  // Registers `handler`; returns the key that removes it.
  std::uint64_t add(std::function<void()> handler);
  // Unregisters the handler of `key` (an unknown key changes nothing); waits
  // for a running notification unless called from inside one.
  void remove(std::uint64_t key);
  // Calls every registered handler once, in order of registration. A handler
  // removed during the notification is skipped. Handlers must not throw.
  void notify();
  bool empty() const;

 private:
  std::map<std::uint64_t, std::function<void()>> snapshot() const;
  bool isRegistered(std::uint64_t key) const;

  std::mutex notifying_;                   // held while a notification runs
  std::atomic<std::thread::id> notifier_;  // the thread notifying, if any
  mutable std::mutex mutex_;               // guards the two below
  std::map<std::uint64_t, std::function<void()>> handlers_;
  std::uint64_t next_ = 1;
};

}  // namespace vantrel
