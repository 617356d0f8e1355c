// Monotonic time and cancellable waits.
//
// Every wait in the system (lock-file polls, retry back-off, refresh timers)
// goes through a Clock, so that tests substitute a ManualClock and run timers
// and retries without waiting.
#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>
#include <vector>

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

  // The process-wide real clock (std::chrono::steady_clock). Thread-safe.
  static Clock& system();
};

// Throws CancellationError when `stop` has been requested.
void throwIfCancelled(const std::stop_token& stop);

// A clock for tests: time stands still until a sleep or `advance` moves it.
// sleepFor returns at once, having advanced now() by the duration, and records
// the duration; it still throws CancellationError on a requested stop.
// Thread-safe.
class ManualClock final : public Clock {
 public:
  TimePoint now() const override;
  void sleepFor(Duration duration, std::stop_token stop) override;
  void advance(Duration duration);
  // Every duration passed to sleepFor so far, in call order.
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};                 // starts at the clock's epoch
  std::vector<Duration> sleeps_;  // recorded sleepFor durations
};

}  // namespace vantrel
