// ManualContinuousClock: a ContinuousClock for tests whose time moves only
// when the test advances it. GUI thread only.
#pragma once

#include <QObject>

#include <algorithm>
#include <chrono>
#include <list>
#include <stop_token>
#include <variant>
#include <vector>

#include "Vantrel/model/completion_box.h"
#include "Vantrel/model/continuous_clock.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace vantrel::testing {

class ManualContinuousClock final : public ContinuousClock {
 public:
  QCoro::Task<> sleep(Duration duration, std::stop_token stop) override {
    throwIfCancelled(stop);
    CompletionBox<std::monostate> done(&context_);
    requested_.push_back(duration);
    const auto sleeper = sleepers_.insert(sleepers_.end(), Sleeper{now_ + duration, done});
    const std::stop_callback onStop(stop, [done]() mutable { done.fail(std::make_exception_ptr(CancellationError())); });
    try {
      co_await done;
    } catch (...) {
      sleepers_.erase(sleeper);
      throw;
    }
    sleepers_.erase(sleeper);
  }

  // Moves time on by `step` and wakes the sleeps that are due; they resume
  // when the event loop next runs.
  void advance(Duration step) {
    now_ += step;
    for (Sleeper& sleeper : sleepers_) {
      if (sleeper.deadline <= now_) sleeper.done.complete({});
    }
  }

  // Sleeps begun and not yet ended (woken or cancelled).
  std::size_t pendingSleeps() const { return sleepers_.size(); }
  // Every duration asked for, in order.
  const std::vector<Duration>& requested() const { return requested_; }

 private:
  struct Sleeper {
    Duration deadline;
    CompletionBox<std::monostate> done;
  };

  QObject context_;
  Duration now_{0};
  std::list<Sleeper> sleepers_;
  std::vector<Duration> requested_;
};

}  // namespace vantrel::testing
