// Monotonic time and cancellable waits.
//
// Every wait in the system (lock-file polls, retry back-off, refresh timers)
// goes through a Clock, so that tests substitute a ManualClock
// (manual_clock.h) and run timers and retries without waiting. Repeating
// timers are made by a Scheduler (scheduler.h) on the same time.
#pragma once

#include <chrono>
#include <stop_token>

namespace vantrel {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;

  // Waits `duration` (steady clock). Throws CancellationError as soon as `stop`
  // is requested, also when it already is on entry; never returns early otherwise.
  virtual void sleepFor(Duration duration, std::stop_token stop) = 0;

  // The process-wide real clock (std::chrono::steady_clock). Thread-safe;
  // never destroyed, so threads may use it while the process exits.
  static Clock& system();
};

// Throws CancellationError when `stop` has been requested.
void throwIfCancelled(const std::stop_token& stop);

}  // namespace vantrel
