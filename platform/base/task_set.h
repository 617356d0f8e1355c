// TaskSet: work that an object starts and owns, each piece on a thread of its
// own, stopped and joined together.
//
// The rule it serves: an object that starts work owns that work, and stopping
// the object stops and joins it, so that no thread still runs code of an
// object (or of a plug-in whose code it is) after the object was invalidated
// or destroyed. An owner keeps one TaskSet, starts every background piece of
// work through it, and cancels and waits for it in its invalidate() or
// destructor. There are no detached threads.
//
// States: open (spawn() starts work) and cancelled (terminal: every running
// piece was asked to stop and spawn() starts nothing). Pieces of work leave
// the set when they end; their threads are joined by the next spawn() or
// waitAll(), or by the destructor.
//
// Cancellation is cooperative: each piece receives a std::stop_token of its
// own, and a stop is a request that the work honours at its next check or
// cancellable wait. A piece that completes a request of someone else (a
// completion handler) remains responsible for it when it is stopped.
//
// Thread safety: every member may be called from any thread, concurrently,
// and from inside a piece of work of the same set, except waitAll() and the
// destructor (see there). The set's mutex guards only its bookkeeping; it is
// never held while work, a stop callback or a thread's start runs user code.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace vantrel {

class TaskSet final {
 public:
  // A piece of work. It must not throw: an exception that escapes it ends the
  // process (std::terminate), as it would on a std::thread.
  using Work = std::function<void(std::stop_token)>;

  // An open, empty set.
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // cancelAll(), then waitAll(). Must not run on one of the set's own threads
  // (a piece of work that drops the last reference to the set's owner): the
  // set cannot wait for itself, and std::terminate is called, as for a
  // std::jthread that would join itself.
  ~TaskSet();

  // Starts `work` on a new thread with a stop source of its own and returns a
  // copy of that source: requesting a stop on it asks only this piece to
  // stop. Returns none, dropping `work` unstarted, when the set is cancelled.
  // Throws std::system_error, dropping `work`, when no thread can be made.
  std::optional<std::stop_source> spawn(Work work);

  // Cancels the set: every running piece is asked to stop, and spawn() starts
  // nothing from now on. Does not wait. Later calls change nothing. The stop
  // callbacks that the work registered run on the calling thread.
  void cancelAll();

  // Blocks until every piece started so far, and every piece they start
  // meanwhile, has ended, and joins their threads. Does not ask anything to
  // stop: call cancelAll() first to end the work early. Throws
  // std::logic_error when called from a piece of work of this set, which
  // would wait for itself.
  void waitAll();

  // True once cancelAll() has run.
  bool isCancelled() const;

  // The number of pieces started and not yet ended.
  std::size_t runningCount() const;

 private:
  struct Running {
    std::thread thread;
    std::stop_source stop;
  };

  // Runs one piece and releases it, then moves its thread to `finished_`.
  void run(std::uint64_t key, Work work, std::stop_token stop);
  // Takes the threads of ended pieces; the caller joins them unlocked.
  std::vector<std::thread> takeFinished();
  bool runsOnOwnThread() const;  // the caller holds `mutex_`

  mutable std::mutex mutex_;
  std::condition_variable ended_;         // notified whenever a piece ends
  std::map<std::uint64_t, Running> running_;  // by key; keys are never reused
  std::vector<std::thread> finished_;     // ended pieces, not yet joined
  std::uint64_t nextKey_ = 0;
  bool cancelled_ = false;                // set once, never cleared
};

}  // namespace vantrel
