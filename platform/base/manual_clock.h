// ManualClock: time for tests, which moves only when the test (or a sleep)
// moves it. It is both the Clock of every sleep and the Scheduler of every
// repeating timer, so that one object holds the test's time.
//
// Time starts at the clock's epoch. advance() moves it forward and fires the
// timers that fall due on the way, one deadline at a time in deadline order
// (then in scheduling order), synchronously on the advancing thread, with
// now() equal to the deadline during each call. A timer is never fired again
// while its own call runs (a call that advances the clock itself skips its
// own timer until it returns).
//
// Two kinds of sleep:
// - instant (the default): sleepFor() returns at once, having recorded the
//   duration and advanced the clock by it (firing the timers due on the way);
// - untilAdvanced: sleepFor() records the duration and blocks until another
//   thread advances the clock to its deadline, or its stop is requested;
//   waitForSleepers() lets the test wait until a thread is asleep.
// Either way a sleep whose stop is requested throws CancellationError, on
// entry without recording anything.
//
// Thread-safe. Timers hold the clock's state, so a timer may outlive the
// clock; it just never fires again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/scheduler.h"

namespace vantrel {

class ManualClock final : public Clock, public Scheduler {
 public:
  using Duration = Clock::Duration;
  enum class Sleeps { instant, untilAdvanced };

  // A scheduled timer as the clock sees it.
  struct Timer {
    TimePoint nextDeadline;
    Duration interval;
    Duration leeway;

    friend bool operator==(const Timer&, const Timer&) = default;
  };

  explicit ManualClock(Sleeps sleeps = Sleeps::instant);

  TimePoint now() const override;
  void sleepFor(Duration duration, std::stop_token stop) override;

  // Moves time forward by `duration` (a negative one counts as zero), firing
  // the timers due on the way, and wakes the sleepers whose deadline passed.
  void advance(Duration duration);

  // Every duration passed to sleepFor so far, in call order.
  std::vector<Duration> sleeps() const;

  // Blocks until at least `count` threads are inside an untilAdvanced
  // sleepFor(), or `limit` of real time has gone by; returns whether they are.
  [[nodiscard]] bool waitForSleepers(std::size_t count,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // The timers not cancelled, in scheduling order.
  std::vector<Timer> timers() const;

  // Scheduler. The timer's function runs on the thread that advances the
  // clock past its deadline.
  std::unique_ptr<RepeatingTimer> scheduleRepeating(Duration firstDelay, Duration interval,
                                                    Duration leeway,
                                                    std::function<void()> fire) override;

 private:
  struct State;
  class ManualTimer;

  std::shared_ptr<State> state_;  // shared with the timers
};

}  // namespace vantrel
