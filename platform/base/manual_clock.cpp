/*
 * Simulates time with one mutex-guarded State that the clock and its timers share. Both advance()
 * and an instant sleep end in advanceTo(), which steps from deadline to deadline and calls each
 * due timer with the mutex released. Blocking sleeps and cancel() wait on the one condition
 * variable, so each change to the time, the sleeper count or a firing flag must notify it.
 */
#include "platform/base/manual_clock.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/base/error.h"

namespace vantrel {

namespace {

// Held by shared_ptr, so an entry erased by cancel() during its call stays alive until that call
// and any waiter are done with it.
struct TimerEntry {
  ManualClock::Timer timer;
  std::function<void()> fire;
  bool firing = false;            // its function runs now
  std::thread::id firingThread;   // where, while `firing`
};

}  // namespace

struct ManualClock::State {
  explicit State(Sleeps sleeps) : sleeps(sleeps) {}

  const Sleeps sleeps;
  mutable std::mutex mutex;
  // Notified whenever time moves, a timer's call ends or a sleeper comes or goes.
  mutable std::condition_variable_any changed;
  TimePoint now{};
  std::vector<Duration> recorded;
  std::size_t sleepers = 0;
  std::map<std::uint64_t, std::shared_ptr<TimerEntry>> timers;  // by scheduling order
  std::uint64_t nextTimer = 0;

  // The timer to fire next on the way to `target`, or null. Holds `mutex`.
  std::shared_ptr<TimerEntry> nextDue(TimePoint target) const {
    std::shared_ptr<TimerEntry> due;
    for (const auto& [id, entry] : timers) {
      if (entry->firing || entry->timer.nextDeadline > target) continue;
      // The strict comparison keeps the earlier scheduled timer when two deadlines are equal.
      if (!due || entry->timer.nextDeadline < due->timer.nextDeadline) due = entry;
    }
    return due;
  }

  void advanceTo(TimePoint target) {
    std::unique_lock lock(mutex);
    while (const auto due = nextDue(target)) {
      // A callback may itself have advanced the clock past this deadline, and time must not go
      // back.
      now = std::max(now, due->timer.nextDeadline);
      // Moved on before the call, so timers() read from the callback already shows the next
      // deadline: one due at 37s with a 30s interval shows 67s.
      due->timer.nextDeadline += due->timer.interval;
      due->firing = true;
      due->firingThread = std::this_thread::get_id();
      changed.notify_all();
      // The callback may use the clock, for example now() or cancel(), which lock this same mutex.
      lock.unlock();
      due->fire();
      lock.lock();
      due->firing = false;
      // Wakes a cancel() on another thread that waits for this call to end.
      changed.notify_all();
    }
    now = std::max(now, target);
    changed.notify_all();
  }

  void sleepUntilAdvanced(Duration duration, const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    recorded.push_back(duration);
    // Counted from the time at entry, so an advance made before the sleep does not shorten it.
    const TimePoint deadline = now + duration;
    ++sleepers;
    changed.notify_all();
    // The wait returns the predicate's value, so a sleep whose deadline was reached ends normally
    // even if its stop was requested as well.
    const bool reached = changed.wait(lock, stop, [&] { return now >= deadline; });
    --sleepers;
    changed.notify_all();
    if (!reached) throw CancellationError();
  }
};

class ManualClock::ManualTimer final : public RepeatingTimer {
 public:
  ManualTimer(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  ~ManualTimer() override { cancel(); }

  void cancel() override {
    std::unique_lock lock(state_->mutex);
    const auto found = state_->timers.find(id_);
    // A second cancel() finds nothing and returns, so the destructor may follow an explicit
    // cancel().
    if (found == state_->timers.end()) return;
    const std::shared_ptr<TimerEntry> entry = found->second;
    state_->timers.erase(found);
    // From the timer's own callback, waiting for the call to end would never finish.
    if (!entry->firing || entry->firingThread == std::this_thread::get_id()) return;
    state_->changed.wait(lock, [&] { return !entry->firing; });
  }

 private:
  std::shared_ptr<State> state_;
  std::uint64_t id_;
};

ManualClock::ManualClock(Sleeps sleeps) : state_(std::make_shared<State>(sleeps)) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

void ManualClock::sleepFor(Duration duration, std::stop_token stop) {
  throwIfCancelled(stop);
  // Clamped before it is recorded, so a negative sleep appears as zero in sleeps().
  duration = std::max(duration, Duration::zero());
  if (state_->sleeps == Sleeps::untilAdvanced) return state_->sleepUntilAdvanced(duration, stop);
  TimePoint target;
  {
    std::lock_guard lock(state_->mutex);
    state_->recorded.push_back(duration);
    target = state_->now + duration;
  }
  // Called after the lock above has been released, since advanceTo() takes the same mutex.
  state_->advanceTo(target);
}

void ManualClock::advance(Duration duration) {
  state_->advanceTo(now() + std::max(duration, Duration::zero()));
}

std::vector<Clock::Duration> ManualClock::sleeps() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

bool ManualClock::waitForSleepers(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->sleepers >= count; });
}

std::vector<ManualClock::Timer> ManualClock::timers() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Timer> result;
  for (const auto& [id, entry] : state_->timers) result.push_back(entry->timer);
  return result;
}

std::unique_ptr<RepeatingTimer> ManualClock::scheduleRepeating(Duration firstDelay, Duration interval,
                                                               Duration leeway,
                                                               std::function<void()> fire) {
  // With a zero interval the deadline would never move on, and advanceTo() would fire the timer
  // forever.
  if (interval <= Duration::zero()) throw std::invalid_argument("a timer's interval must be positive");
  std::lock_guard lock(state_->mutex);
  auto entry = std::make_shared<TimerEntry>();
  entry->timer = {state_->now + std::max(firstDelay, Duration::zero()), interval,
                  std::max(leeway, Duration::zero())};
  entry->fire = std::move(fire);
  // Ids only rise, so the map's key order is the scheduling order that breaks ties between
  // deadlines.
  const std::uint64_t id = state_->nextTimer++;
  state_->timers.emplace(id, std::move(entry));
  return std::make_unique<ManualTimer>(state_, id);
}

}  // namespace vantrel
