#include "platform/base/scheduler.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Counts the calls of a timer and lets the test wait for a number of them.
struct Fires {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  long slack = 0;  // the firing thread's timer slack, in nanoseconds

  void fire() {
    std::lock_guard lock(mutex);
    ++count;
    slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    changed.notify_all();
  }
  // The deadline only keeps a broken build from hanging.
  bool reach(int wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return count >= wanted; });
  }
};

TEST(SystemScheduler, RepeatsWithTheLeewayAsTimerSlackUntilCancelled) {
  Fires fires;
  std::atomic<bool> cancelled = false;
  auto timer = Scheduler::system().scheduleRepeating(0ms, 1ms, 3ms, [&] {
    EXPECT_FALSE(cancelled.load()) << "fired after cancel() returned";
    fires.fire();
  });
  ASSERT_TRUE(fires.reach(3));
  EXPECT_EQ(fires.slack, 3'000'000);

  timer->cancel();
  cancelled = true;
  std::this_thread::sleep_for(20ms);  // room for a stray call to show itself
  timer->cancel();                    // a second cancel changes nothing
}

TEST(SystemScheduler, ATimerMayCancelItselfFromItsOwnCall) {
  Fires fires;
  std::unique_ptr<RepeatingTimer> timer;
  std::mutex made;
  {
    std::lock_guard lock(made);
    timer = Scheduler::system().scheduleRepeating(0ms, 1ms, 0ms, [&] {
      std::lock_guard wait(made);
      timer->cancel();
      fires.fire();
    });
  }
  ASSERT_TRUE(fires.reach(1));
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(fires.mutex);
  EXPECT_EQ(fires.count, 1);
}

TEST(SystemScheduler, RefusesANonPositiveInterval) {
  EXPECT_THROW(Scheduler::system().scheduleRepeating(1s, 0s, 0s, [] {}), std::invalid_argument);
}

}  // namespace
}  // namespace vantrel
