#include "platform/base/scheduler.h"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/base/task_set.h"

namespace vantrel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The first deadline of the schedule that lies after `now`.
SteadyClock::time_point nextDeadline(SteadyClock::time_point deadline, Clock::Duration interval,
                                     SteadyClock::time_point now) {
  deadline += interval;
  if (deadline <= now) deadline += ((now - deadline) / interval + 1) * interval;
  return deadline;
}

// Lets the kernel delay this thread's timed waits by up to `leeway`, so that
// wake-ups can be batched. Zero would restore the default slack, so at least
// one nanosecond is asked for; a refusal only leaves the default in place.
void allowLateness(Clock::Duration leeway) {
  const auto slack = std::max<long long>(1, std::chrono::nanoseconds(leeway).count());
  prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
}

class SystemTimer final : public RepeatingTimer {
 public:
  SystemTimer(Clock::Duration firstDelay, Clock::Duration interval, Clock::Duration leeway,
              std::function<void()> fire) {
    const auto first = SteadyClock::now() + firstDelay;
    tasks_.spawn([this, first, interval, leeway, fire = std::move(fire)](std::stop_token stop) {
      loopThread_ = std::this_thread::get_id();
      allowLateness(leeway);
      run(first, interval, fire, stop);
    });
  }

  ~SystemTimer() override { cancel(); }

  void cancel() override {
    tasks_.cancelAll();
    if (std::this_thread::get_id() != loopThread_.load()) tasks_.waitAll();
  }

 private:
  static void run(SteadyClock::time_point deadline, Clock::Duration interval,
                  const std::function<void()>& fire, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate becomes true only on a stop, so spurious wake-ups wait on.
    while (!wake.wait_until(lock, stop, deadline, [] { return false; })) {
      if (stop.stop_requested()) return;
      fire();
      if (stop.stop_requested()) return;
      deadline = nextDeadline(deadline, interval, SteadyClock::now());
    }
  }

  std::atomic<std::thread::id> loopThread_;  // the thread that calls the function
  TaskSet tasks_;                            // the one loop; last, so it ends first
};

class SystemScheduler final : public Scheduler {
 public:
  std::unique_ptr<RepeatingTimer> scheduleRepeating(Duration firstDelay, Duration interval,
                                                    Duration leeway,
                                                    std::function<void()> fire) override {
    if (interval <= Duration::zero()) throw std::invalid_argument("a timer's interval must be positive");
    return std::make_unique<SystemTimer>(std::max(firstDelay, Duration::zero()), interval,
                                         std::max(leeway, Duration::zero()), std::move(fire));
  }
};

}  // namespace

Scheduler& Scheduler::system() {
  // Never destroyed: timers may be scheduled from threads that outlive exit().
  static auto* const scheduler = new SystemScheduler;
  return *scheduler;
}

}  // namespace vantrel
