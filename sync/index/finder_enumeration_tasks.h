// FinderEnumerationTasks: the running work of one File Provider enumerator.
//
// An enumerator answers each of the system's calls (current sync anchor, a
// page, the changes since an anchor) by starting work that completes the
// system's request when it ends. When the system invalidates the enumerator,
// all of that work must stop, and work requested afterwards must not start.
// Each enumerator owns one set, starts every piece of work through it and
// invalidates it from its own invalidation.
//
// States: open (work starts on its own thread and leaves the set when it
// ends) and invalidated (terminal: nothing starts any more). Invariant: once
// invalidated, the set counts no running work.
//
// Cancellation is cooperative: invalidate() requests a stop on every running
// piece's stop token and returns; the work keeps running until it notices,
// and remains responsible for completing the system's request, also when
// cancelled. The set owns its work: its destructor also stops the work and
// then waits for every piece to end, so no piece outlives its enumerator.
// Work therefore must not hold the last reference to the set's owner.
//
// Thread safety: start() and invalidate() may be called from any thread,
// concurrently with each other and with finishing work. No lock is held
// while user code runs (the work, `onInvalidated`, or a stop callback).
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

#include "platform/base/task_set.h"

namespace vantrel {

class FinderEnumerationTasks final {
 public:
  // A piece of work. It must complete its request itself and must not throw;
  // an exception that escapes anyway is logged and dropped.
  using Work = std::function<void(std::stop_token)>;

  // An empty set, not invalidated.
  FinderEnumerationTasks() = default;
  FinderEnumerationTasks(const FinderEnumerationTasks&) = delete;
  FinderEnumerationTasks& operator=(const FinderEnumerationTasks&) = delete;
  // Stops every running piece of work and waits for all of them to end.
  ~FinderEnumerationTasks() = default;

  // Starts `work` on a thread of its own, registered in the set before it can
  // end, and returns without waiting for it. Once the set is invalidated the
  // work is dropped unstarted and `onInvalidated` runs instead, once, on the
  // calling thread, before start() returns. `onInvalidated` is not kept.
  // Throws std::system_error, dropping the work, when no thread can be made.
  void start(const std::function<void()>& onInvalidated, Work work);

  // Marks the set invalidated and requests a stop of every running piece of
  // work, without waiting for them. Later calls find nothing to stop.
  void invalidate();

  // The number of pieces of work started and not yet ended; 0 once
  // invalidated.
  std::size_t runningCount() const;

 private:
  TaskSet tasks_;  // the running work; cancelled by invalidate()
};

}  // namespace vantrel
