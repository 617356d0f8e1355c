// CompletionBox: a one-shot result that one coroutine awaits on the GUI
// thread, and that any thread may fill.
//
// The first complete() or fail() wins and the later ones do nothing (they
// answer false), so an answer and a cancellation that race resume the waiter
// exactly once. The waiter is resumed by a queued call on `context`'s thread,
// never inside complete() or fail(), so filling the box never re-enters the
// waiting code. A box whose context is destroyed before the queued call runs
// never resumes its waiter: the context must outlive every wait (Runtime
// joins its coroutines before its context goes).
//
// Copies share one box. At most one coroutine awaits a box, once.
#pragma once

#include <QMetaObject>
#include <QObject>

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace vantrel {

template <class T>
class CompletionBox {
 public:
  explicit CompletionBox(QObject* context) : state_(std::make_shared<State>(context)) {}

  // Fills the box with `value`; false when it was filled already.
  bool complete(T value) { return fill(Outcome(std::in_place_index<0>, std::move(value))); }
  // Fills the box with a thrown error; false when it was filled already.
  bool fail(std::exception_ptr error) { return fill(Outcome(std::in_place_index<1>, std::move(error))); }

  bool isFilled() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
  }

  // Awaiting the box yields its value or throws its error.
  auto operator co_await() const noexcept { return Awaiter{state_}; }

 private:
  using Outcome = std::variant<T, std::exception_ptr>;

  struct State {
    explicit State(QObject* context) : context(context) {}
    std::mutex mutex;
    QObject* context;                // where the waiter resumes; outlives the wait
    std::optional<Outcome> outcome;  // set once
    std::coroutine_handle<> waiter;  // the suspended coroutine, until resumed
  };

  struct Awaiter {
    std::shared_ptr<State> state;

    bool await_ready() const {
      std::lock_guard lock(state->mutex);
      return state->outcome.has_value();
    }
    bool await_suspend(std::coroutine_handle<> handle) {
      std::lock_guard lock(state->mutex);
      if (state->outcome) return false;
      state->waiter = handle;
      return true;
    }
    T await_resume() {
      std::lock_guard lock(state->mutex);
      // Read in place: a moved-out local variant makes GCC 12 warn of an
      // uninitialised exception_ptr for some value types.
      if (const std::exception_ptr* error = std::get_if<1>(&*state->outcome)) std::rethrow_exception(*error);
      return std::move(std::get<0>(*state->outcome));
    }
  };

  bool fill(Outcome outcome) {
    std::coroutine_handle<> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->outcome) return false;
      state_->outcome = std::move(outcome);
      waiter = std::exchange(state_->waiter, nullptr);
    }
    if (waiter) {
      QMetaObject::invokeMethod(state_->context, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
    return true;
  }

  std::shared_ptr<State> state_;
};

}  // namespace vantrel
