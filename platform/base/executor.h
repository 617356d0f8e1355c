// Executor: a place where jobs run one after another, in the order they were
// posted. The program's main executor is where work that the platform
// expects on the main thread runs (crash-report start, push callbacks,
// clipboard and notification calls); a network monitor's callbacks run on a
// serial executor of their own.
//
// Implementations: SerialExecutor (one thread of its own). Implementations
// are thread-safe: post() may be called from any thread, the executor's own
// included.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/error.h"

namespace vantrel {

class Executor {
 public:
  // A job must not throw: an exception that escapes a posted job ends the
  // process (std::terminate). postAndWait() carries exceptions itself.
  using Job = std::function<void()>;

  virtual ~Executor() = default;

  // Queues `job` to run after every job posted before it, never on the
  // calling thread's stack. When the executor no longer runs jobs (shut
  // down), `job` is destroyed without running.
  virtual void post(Job job) = 0;

  // True when called from a job of this executor.
  virtual bool isCurrent() const = 0;

  // Runs `job` on the executor and waits for it: returns its result or
  // rethrows its exception. Called from a job of this executor, `job` runs at
  // once (waiting in the queue would wait for itself). When `stop` is
  // requested before `job` started, `job` never runs and CancellationError
  // is thrown; once started, it is waited for whatever `stop` says, since it
  // may use the caller's locals. CancellationError too when the executor
  // drops `job` unrun (shut down).
  template <typename F>
  std::invoke_result_t<F&> postAndWait(F job, std::stop_token stop = {});

 protected:
  Executor() = default;
};

namespace executor_detail {

// What postAndWait() shares with its posted job; guarded by `mutex`.
template <typename R>
struct Handoff {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  std::mutex mutex;
  std::condition_variable_any changed;
  bool started = false;  // the job began to run
  bool skipped = false;  // the waiter gave up before it began: never run it
  bool ended = false;    // the job ran, or it was dropped unrun
  std::optional<Value> value;
  std::exception_ptr error;

  void end(std::optional<Value> result, std::exception_ptr thrown) {
    std::lock_guard lock(mutex);
    if (ended) return;
    value = std::move(result);
    error = std::move(thrown);
    ended = true;
    changed.notify_all();
  }
};

// Ends the handoff as dropped when the posted job is destroyed unrun.
template <typename R>
struct DropGuard {
  explicit DropGuard(std::shared_ptr<Handoff<R>> shared) : handoff(std::move(shared)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() { handoff->end(std::nullopt, std::make_exception_ptr(CancellationError())); }

  std::shared_ptr<Handoff<R>> handoff;
};

template <typename R, typename F>
void runHandoff(Handoff<R>& handoff, F& job) {
  {
    std::lock_guard lock(handoff.mutex);
    if (handoff.skipped) return;
    handoff.started = true;
  }
  try {
    if constexpr (std::is_void_v<R>) {
      job();
      handoff.end(std::monostate{}, nullptr);
    } else {
      handoff.end(job(), nullptr);
    }
  } catch (...) {
    handoff.end(std::nullopt, std::current_exception());
  }
}

}  // namespace executor_detail

template <typename F>
std::invoke_result_t<F&> Executor::postAndWait(F job, std::stop_token stop) {
  using R = std::invoke_result_t<F&>;
  if (stop.stop_requested()) throw CancellationError();
  if (isCurrent()) return job();
  auto handoff = std::make_shared<executor_detail::Handoff<R>>();
  auto guard = std::make_shared<executor_detail::DropGuard<R>>(handoff);
  post([handoff, guard, job = std::make_shared<F>(std::move(job))] {
    executor_detail::runHandoff(*handoff, *job);
  });
  guard.reset();
  std::unique_lock lock(handoff->mutex);
  if (!handoff->changed.wait(lock, stop, [&] { return handoff->ended; })) {
    if (!handoff->started) {
      handoff->skipped = true;
      throw CancellationError();
    }
    handoff->changed.wait(lock, [&] { return handoff->ended; });
  }
  if (handoff->error) std::rethrow_exception(handoff->error);
  if constexpr (!std::is_void_v<R>) return std::move(*handoff->value);
}

}  // namespace vantrel
