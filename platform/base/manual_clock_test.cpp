/*
 * Drives the clock by hand and compares exact times, which works because nothing here depends on
 * real time passing. The timer tests log when each call happened, and the sleep tests cover the
 * instant and the blocking kind, the latter with a second thread.
 */
#include "platform/base/manual_clock.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Duration = ManualClock::Duration;

// The times (since the clock's start) at which the timers fired, labelled.
struct Log {
  ManualClock& clock;
  std::vector<std::pair<std::string, Duration>> fired;

  std::function<void()> timer(std::string label) {
    // Captures this, so the Log must stay in place for as long as its timers can fire.
    return [this, label] { fired.emplace_back(label, clock.now().time_since_epoch()); };
  }
};

TEST(ManualClock, ATimerFiresAtItsFirstDeadlineThenEveryInterval) {
  ManualClock clock;
  clock.advance(7s);  // the schedule counts from when the timer is made
  Log log{clock, {}};
  auto timer = clock.scheduleRepeating(30s, 30s, 5s, log.timer("refresh"));
  // The clock stands at 7s, so the first deadline is 37s.
  EXPECT_EQ(clock.timers(), (std::vector<ManualClock::Timer>{{clock.now() + 30s, 30s, 5s}}));

  clock.advance(29s);
  EXPECT_TRUE(log.fired.empty());
  clock.advance(1s);
  clock.advance(65s);  // passes two more deadlines, each fired at its own time
  using Fired = std::vector<std::pair<std::string, Duration>>;
  // The advances end at 36s, 37s and 102s, while the deadlines are 37s, 67s, 97s and 127s, so
  // exactly three are passed.
  EXPECT_EQ(log.fired, (Fired{{"refresh", 37s}, {"refresh", 67s}, {"refresh", 97s}}));
  EXPECT_EQ(clock.now().time_since_epoch(), 102s);

  timer->cancel();
  EXPECT_TRUE(clock.timers().empty());
  clock.advance(1h);
  EXPECT_EQ(log.fired.size(), 3u);
}

TEST(ManualClock, TimersFireInDeadlineOrderThenSchedulingOrderAlsoDuringSleeps) {
  ManualClock clock;
  Log log{clock, {}};
  auto slow = clock.scheduleRepeating(2s, 2s, 0s, log.timer("slow"));
  auto fast = clock.scheduleRepeating(1s, 1s, 0s, log.timer("fast"));
  clock.sleepFor(2s, {});  // an instant sleep moves time like advance()
  using Fired = std::vector<std::pair<std::string, Duration>>;
  // Both timers are due at 2s, and slow goes first because it was scheduled first.
  EXPECT_EQ(log.fired, (Fired{{"fast", 1s}, {"slow", 2s}, {"fast", 2s}}));
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{2s});
}

TEST(ManualClock, ATimerCancelledInItsOwnCallFiresNoMore) {
  ManualClock clock;
  int fired = 0;
  // Declared before it is assigned, so that the callback can refer to the timer it belongs to.
  std::unique_ptr<RepeatingTimer> timer;
  timer = clock.scheduleRepeating(1s, 1s, 0s, [&] {
    ++fired;
    timer->cancel();
  });
  clock.advance(10s);
  // Ten deadlines lie within the 10s, but the first call removes the timer.
  EXPECT_EQ(fired, 1);
}

TEST(ManualClock, InstantSleepsAdvanceTimeAndAreRecorded) {
  ManualClock clock;
  clock.sleepFor(300ms, {});
  clock.advance(1s);
  clock.sleepFor(600ms, {});
  // 300ms and 600ms of sleep plus the 1s advance; only the sleeps are recorded.
  EXPECT_EQ(clock.now().time_since_epoch(), 1900ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{300ms, 600ms}));

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(clock.sleepFor(1ms, stopped.get_token()), CancellationError);
  EXPECT_EQ(clock.sleeps().size(), 2u);  // a stopped sleep is not recorded
}

TEST(ManualClock, SleepsUntilAdvancedWaitForTheTestOrTheirStop) {
  ManualClock clock(ManualClock::Sleeps::untilAdvanced);
  auto sleeper = std::async(std::launch::async, [&] { clock.sleepFor(1s, {}); });
  // Without this wait the clock could be advanced before the sleeper had fixed its deadline, which
  // would then lie beyond 1s and leave it blocked.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(500ms);
  EXPECT_TRUE(clock.waitForSleepers(1, 0ms));  // still asleep: its deadline is ahead
  clock.advance(500ms);
  // Returns only because the two advances add up to the full 1s.
  sleeper.get();
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{1s});

  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] { clock.sleepFor(1h, stop.get_token()); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  stop.request_stop();
  // get() rethrows what the sleeping thread threw.
  EXPECT_THROW(cancelled.get(), CancellationError);
  EXPECT_EQ(clock.now().time_since_epoch(), 1s);  // a sleep never moves time itself
}

}  // namespace
}  // namespace vantrel
