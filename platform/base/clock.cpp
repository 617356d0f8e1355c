#include "platform/base/clock.h"

#include <condition_variable>

#include "platform/base/error.h"

namespace vantrel {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  void sleepFor(Duration duration, std::stop_token stop) override {
    throwIfCancelled(stop);
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Returns true only when the stop was requested; the predicate never
    // becomes true otherwise, so spurious wake-ups keep waiting.
    wake.wait_for(lock, stop, duration, [] { return false; });
    throwIfCancelled(stop);
  }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

void throwIfCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleepFor(Duration duration, std::stop_token stop) {
  throwIfCancelled(stop);
  std::lock_guard lock(mutex_);
  sleeps_.push_back(duration);
  now_ += duration;
}

void ManualClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
}

std::vector<Clock::Duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace vantrel
