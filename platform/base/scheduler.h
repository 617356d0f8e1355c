// Scheduler: repeating timers on the monotonic clock, injectable so that
// tests run them on a manual clock instead of waiting.
//
// A timer calls its function first one delay after it was scheduled, then
// once per interval, each deadline counted from the previous deadline (not
// from the end of the previous call), so the schedule keeps its phase. The
// leeway is how late after a deadline the call may come: an allowance that
// lets the system batch wake-ups, never a promise of lateness.
//
// Calls of one timer never overlap. When a call (or a suspended machine)
// makes the timer miss deadlines, the missed ones are not made up for: the
// next call comes at the next deadline of the schedule still ahead.
#pragma once

#include <functional>
#include <memory>

#include "platform/base/clock.h"

namespace vantrel {

// A scheduled repeating timer. Owning it keeps it running; destroying it
// cancels it.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;

  // Stops the timer. When cancel() returns, the timer's function is not
  // running and never runs again, so what it uses may be released. Called
  // from inside the timer's own function it cannot wait for that call: the
  // call finishes and no later call comes. Later calls change nothing. The
  // timer must not be destroyed from inside its own function.
  virtual void cancel() = 0;

 protected:
  RepeatingTimer() = default;
};

class Scheduler {
 public:
  using Duration = Clock::Duration;

  virtual ~Scheduler() = default;

  // Schedules `fire`: first at now + `firstDelay`, then every `interval`,
  // each call up to `leeway` after its deadline. A negative delay or leeway
  // counts as zero. `fire` runs on a thread of the scheduler's choice and
  // must not throw (std::terminate). Throws std::invalid_argument when
  // `interval` is not positive, and std::system_error when the system
  // cannot make the timer.
  virtual std::unique_ptr<RepeatingTimer> scheduleRepeating(Duration firstDelay, Duration interval,
                                                            Duration leeway,
                                                            std::function<void()> fire) = 0;

  // The process-wide real scheduler, on std::chrono::steady_clock. Each of
  // its timers runs its function on a thread of its own, owned by the timer
  // and joined by cancel(), whose timer slack is the leeway. It holds no
  // state of its own. Thread-safe.
  static Scheduler& system();

 protected:
  Scheduler() = default;
};

}  // namespace vantrel
