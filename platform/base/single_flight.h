// SingleFlight: one call at a time, shared by everyone who asks meanwhile.
//
// run() starts the call when none is running, or joins the one that is; every
// caller of one call receives the same result, or the same exception. The
// call runs on a thread of its own that this object owns, not on the first
// caller's, so a caller that stops waiting (its stop token) leaves the call
// running for the others: cancelling a joiner never cancels the call. Only
// cancel() stops it.
//
// A call occupies the slot from its start until it ends; the slot is cleared
// in the same step that publishes the outcome, so a run() that comes after
// the outcome starts a new call rather than receiving an old one.
//
// Thread safety: every member may be called from any thread. The mutex is
// never held while the call runs or while the result is copied out. The call
// must not call run() of the same object (it would wait for itself).
#pragma once

#include <condition_variable>
#include <cstddef>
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
#include "platform/base/task_set.h"

namespace vantrel {

template <typename T>
class SingleFlight final {
 public:
  // The shared call. It receives the stop token of cancel(), not a caller's.
  using Call = std::function<T(std::stop_token)>;

  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;
  // Cancels the running call and waits for it to end. No caller may still
  // be waiting in run(), and it must not run on the call's own thread.
  ~SingleFlight() = default;

  // Starts `call` on a thread of its own when no call is running (`call` is
  // dropped when one is), then waits for the running call and returns its
  // result, or rethrows its exception; T must be copyable, as each caller
  // receives a copy. When `stop` is requested before the call ends, this
  // caller stops waiting and throws CancellationError; the call goes on.
  // After cancel(), a call that is still running is joined as usual, and
  // when none is, CancellationError is thrown without starting `call`.
  // Throws std::system_error when no thread can be made.
  T run(Call call, std::stop_token stop = {}) {
    std::shared_ptr<Flight> flight = join(std::move(call));
    std::unique_lock lock(mutex_);
    ++waiting_;
    const bool done = ended_.wait(lock, stop, [&] { return flight->done; });
    --waiting_;
    if (!done) throw CancellationError();
    lock.unlock();
    if (flight->error) std::rethrow_exception(flight->error);
    if constexpr (!std::is_void_v<T>) return *flight->value;
  }

  // Asks the running call to stop (its stop token) and refuses new calls
  // from now on. Does not wait. The running call stays in the slot, so
  // callers that come meanwhile receive its outcome.
  void cancel() { tasks_.cancelAll(); }

  // True while a call occupies the slot.
  bool isRunning() const {
    std::lock_guard lock(mutex_);
    return current_ != nullptr;
  }

  // The callers waiting in run() now (for tests and diagnostics).
  std::size_t waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // The outcome of one call; written once, under `mutex_`.
  struct Flight {
    bool done = false;
    std::optional<Value> value;
    std::exception_ptr error;
  };

  std::shared_ptr<Flight> join(Call call) {
    std::lock_guard lock(mutex_);
    if (current_) return current_;
    auto flight = std::make_shared<Flight>();
    const bool started = tasks_
                             .spawn([this, flight, call = std::move(call)](std::stop_token stop) {
                               finish(*flight, outcome(call, std::move(stop)));
                             })
                             .has_value();
    if (!started) throw CancellationError();
    current_ = flight;
    return flight;
  }

  static Flight outcome(const Call& call, std::stop_token stop) noexcept {
    Flight result;
    try {
      if constexpr (std::is_void_v<T>) {
        call(std::move(stop));
        result.value.emplace();
      } else {
        result.value.emplace(call(std::move(stop)));
      }
    } catch (...) {
      result.error = std::current_exception();
    }
    return result;
  }

  void finish(Flight& flight, Flight result) {
    std::lock_guard lock(mutex_);
    flight.value = std::move(result.value);
    flight.error = std::move(result.error);
    flight.done = true;
    current_.reset();
    ended_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable_any ended_;  // notified when a call's outcome is published
  std::shared_ptr<Flight> current_;    // the running call; null when none runs
  std::size_t waiting_ = 0;            // callers inside run()'s wait
  TaskSet tasks_;                      // last: its destructor joins calls that use the fields above
};

}  // namespace vantrel
