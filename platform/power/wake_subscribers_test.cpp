// The subscriber list's promise: after unsubscribe() returns, that handler
// neither runs nor will run; the fake source keeps it too.
#include "platform/power/wake_subscribers.h"

#include "platform/power/fake_wake_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantrel::power {
namespace {

using namespace std::chrono_literals;

// The first round pushes 1, swallows the second handler's exception and still pushes 3; with the
// third handler removed, the second round adds only 1, hence {1, 3, 1}.
TEST(WakeSubscribers, CallsTheSubscribedInOrderAndSurvivesAThrowingHandler) {
  WakeSubscribers subscribers;
  std::vector<int> calls;
  subscribers.add([&] { calls.push_back(1); });
  subscribers.add([] { throw std::runtime_error("handler fault"); });
  const auto third = subscribers.add([&] { calls.push_back(3); });
  subscribers.notify();
  subscribers.remove(third);
  subscribers.remove(third);  // twice: ignored
  subscribers.notify();
  EXPECT_EQ(calls, (std::vector<int>{1, 3, 1}));
}

TEST(WakeSubscribers, AHandlerMayRemoveItselfOrALaterOne) {
  WakeSubscribers subscribers;
  int later = 0;
  // Captured by reference: the first handler needs ids that add() returns only after that handler
  // has been built.
  WakeSource::SubscriptionId laterId = 0;
  int self = 0;
  WakeSource::SubscriptionId selfId = 0;
  selfId = subscribers.add([&] {
    ++self;
    subscribers.remove(selfId);  // on the delivering thread: returns at once
    subscribers.remove(laterId);
  });
  laterId = subscribers.add([&] { ++later; });
  // This round's id list holds both handlers, but the first erases the second before its turn, so
  // the lookup skips it. The next round finds an empty map.
  subscribers.notify();
  subscribers.notify();
  EXPECT_EQ(self, 1);
  EXPECT_EQ(later, 0);
}

TEST(WakeSubscribers, RemoveFromAnotherThreadWaitsForTheRunningCall) {
  WakeSubscribers subscribers;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished = false;
  const auto id = subscribers.add([&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread delivery([&] { subscribers.notify(); });
  // The removal starts only once the handler is running; otherwise remove() could erase it before
  // it was ever called.
  entered.get_future().wait();
  auto removal = std::async(std::launch::async, [&] {
    subscribers.remove(id);
    return finished.load();
  });
  // May come before remove() has started; the check holds either way, since the handler sets
  // finished before notify() ends.
  release.set_value();
  EXPECT_TRUE(removal.get()) << "remove() returned while the handler still ran";
  delivery.join();
}

TEST(FakeWakeSource, WakesItsSubscribersUntilTheyLeave) {
  FakeWakeSource source;
  int wakes = 0;
  const auto id = source.subscribe([&] { ++wakes; });
  source.wake();
  source.unsubscribe(id);
  source.wake();
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(source.hasSubscribers());
}

}  // namespace
}  // namespace vantrel::power
