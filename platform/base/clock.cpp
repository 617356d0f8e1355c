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
  static auto* const clock = new SystemClock;
  return *clock;
}

void throwIfCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

}  // namespace vantrel
