// The subscriber list behind a WakeSource: ids, delivery and the promise of
// WakeSource::unsubscribe. Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/power/wake_source.h"

namespace vantrel::power {

class WakeSubscribers {
 public:
  // Ids start at 1 and are never reused.
  WakeSource::SubscriptionId add(WakeSource::Handler handler);

  // Removes `id` (ignored when unknown). Unless called from the thread that
  // is running notify(), waits until a running notify() has returned.
  void remove(WakeSource::SubscriptionId id);

  // Removes every subscription, waiting like remove().
  void clear();

  // Calls every handler subscribed when it starts and still subscribed when
  // its turn comes, in subscription order, without holding the lock. Calls
  // from several threads are taken one at a time. A throwing handler does not
  // stop the others.
  void notify();

  bool empty() const;

 private:
  // Returns at once on the delivering thread; else waits for a running notify().
  void waitUntilIdle(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable idle_;    // notified when a notify() ends
  std::mutex delivering_;           // held for the whole of a notify()
  std::thread::id deliveringThread_;  // the thread inside notify(); none when idle
  WakeSource::SubscriptionId lastId_ = 0;
  std::map<WakeSource::SubscriptionId, WakeSource::Handler> handlers_;  // id order = subscription order
};

}  // namespace vantrel::power
