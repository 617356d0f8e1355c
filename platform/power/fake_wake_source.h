// FakeWakeSource: the WakeSource of tests. wake() calls every subscriber on
// the test's own thread (where the real source uses a thread of its own),
// with the same subscription rules as the real one. Thread-safe.
#pragma once

#include <utility>

#include "platform/power/wake_source.h"
#include "platform/power/wake_subscribers.h"

namespace vantrel::power {

class FakeWakeSource final : public WakeSource {
 public:
  SubscriptionId subscribe(Handler handler) override { return subscribers_.add(std::move(handler)); }
  void unsubscribe(SubscriptionId id) override { subscribers_.remove(id); }

  // One wake from sleep.
  void wake() { subscribers_.notify(); }
  bool hasSubscribers() const { return !subscribers_.empty(); }

 private:
  WakeSubscribers subscribers_;
};

}  // namespace vantrel::power
