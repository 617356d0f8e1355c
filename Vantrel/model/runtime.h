// Runtime: where the application model's asynchronous work runs.
//
// The model lives on the GUI thread and its steps are C++20 coroutines
// (QCoro::Task) that always resume there. Blocking library calls (lock-file
// waits, SQLite, the secret store, HTTP) run on the runtime's own worker pool
// and are awaited with run(); each receives the runtime's stop token, so a
// stop makes them throw CancellationError promptly. Work that is started and
// not awaited ("detached": a refresh trigger, an action started by a view)
// goes through spawn(), which starts it from the event loop, never inside the
// caller, and keeps count of it.
//
// Ownership: the runtime owns every coroutine it spawned and every call it
// runs. join() (also run by the destructor) requests the stop and serves the
// GUI thread's events until all of them have ended, then waits for the pool
// and serves the resumptions of every call that ended meanwhile (awaited by
// coroutines it did not spawn); no coroutine of the model resumes after that. It must be called on the GUI
// thread, with a QCoreApplication alive.
#pragma once

#include <QObject>
#include <QThreadPool>

#include <cstddef>
#include <exception>
#include <functional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "Vantrel/model/completion_box.h"

namespace vantrel {

// Ends the process with a message when called off the GUI thread: the model's
// entry points are only ever called there.
void requireMainThread(const char* where);

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The object on whose thread (the GUI thread) coroutines resume.
  QObject* context() noexcept { return &context_; }
  std::stop_token stopToken() const noexcept { return stop_.get_token(); }

  // What run() hands back for a call without a result.
  struct Completed {};
  template <class Call>
  using Outcome = std::conditional_t<std::is_void_v<std::invoke_result_t<Call&, std::stop_token>>, Completed,
                                     std::invoke_result_t<Call&, std::stop_token>>;

  // Starts `call(stopToken())` on a worker thread at once and returns the box
  // of its outcome: awaiting it resumes the coroutine on the GUI thread with
  // the call's result (Completed for none) or its exception. Not a
  // coroutine itself, and callers await the box as a named value: GCC 12
  // destroys class-type temporaries of a co_await expression twice.
  template <class Call>
  CompletionBox<Outcome<Call>> run(Call call) {
    CompletionBox<Outcome<Call>> box(&context_);
    pool_.start([box, call = std::move(call), stop = stop_.get_token()]() mutable {
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<Call&, std::stop_token>>) {
          call(std::move(stop));
          box.complete(Completed{});
        } else {
          box.complete(call(std::move(stop)));
        }
      } catch (...) {
        box.fail(std::current_exception());
      }
    });
    return box;
  }

  // As run(call), with the call stopped also when `also` is requested (the
  // caller's own cancellation, such as a view's task that ended).
  template <class Call>
  CompletionBox<Outcome<Call>> run(Call call, std::stop_token also) {
    return run([call = std::move(call), also = std::move(also)](std::stop_token stop) mutable {
      std::stop_source either;
      const std::stop_callback byRuntime(stop, [&either] { either.request_stop(); });
      const std::stop_callback byCaller(also, [&either] { either.request_stop(); });
      return call(either.get_token());
    });
  }

  // Starts `start()` from the event loop (queued; the call returns at once)
  // and owns the coroutine it returns until it ends. Its exception, if any,
  // is dropped: detached work reports its own errors.
  void spawn(std::function<QCoro::Task<>()> start);

  // Coroutines spawned and not yet ended.
  std::size_t running() const noexcept { return running_; }

  // Stops and waits for everything, as described above. Idempotent.
  void join();

 private:
  QCoro::Task<> track(std::function<QCoro::Task<>()> start);

  QObject context_;           // lives on the GUI thread; resumption target
  std::stop_source stop_;     // requested by join()
  QThreadPool pool_;          // the blocking calls; joined by join()
  std::size_t running_ = 0;   // spawned coroutines not yet ended (GUI thread only)
};

}  // namespace vantrel
