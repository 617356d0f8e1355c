/*
 * Runs enumeration work in a task set, logs any exception that escapes it, and calls the caller's
 * callback when the set no longer accepts work.
 */
#include "sync/index/finder_enumeration_tasks.h"

#include <exception>
#include <utility>

#include "platform/base/error.h"
#include "sync/foundation/workspace_log.h"

namespace vantrel {

namespace {

void runGuarded(const FinderEnumerationTasks::Work& work, std::stop_token stop) noexcept {
  try {
    work(std::move(stop));
  } catch (...) {
    workspaceLog().fault("Enumeration work ended with an error: %{private}s",
                         {describeError(std::current_exception()).description});
  }
}

}  // namespace

void FinderEnumerationTasks::start(const std::function<void()>& onInvalidated, Work work) {
  const auto started = tasks_.spawn(
      [work = std::move(work)](std::stop_token stop) { runGuarded(work, std::move(stop)); });
  // Relies on spawn's own answer; a separate check beforehand could miss an invalidate() from
  // another thread. An empty callback is skipped, as calling it would throw.
  if (!started && onInvalidated) onInvalidated();
}

void FinderEnumerationTasks::invalidate() { tasks_.cancelAll(); }

std::size_t FinderEnumerationTasks::runningCount() const {
  // Cancelled work may still be running until it notices its stop, so the set's own count is not
  // used then.
  return tasks_.isCancelled() ? 0 : tasks_.runningCount();
}

}  // namespace vantrel
