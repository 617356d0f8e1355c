// Progress: how far one request has come, and the way to cancel it.
//
// Every request of an extension returns its Progress at once. The extension
// sets the unit counts as the work goes on (a request completes by setting
// the completed count to the total); the system reads them to show progress
// and cancels the progress when the user gives the request up, which runs
// the cancellation handler the extension set (typically: stop the request's
// task).
//
// Shared (std::shared_ptr) and thread-safe: every member may be called from
// any thread. No lock is held while the cancellation handler runs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace vantrel::fp {

class Progress {
 public:
  // A progress of `totalUnitCount` units, none completed, not cancelled.
  explicit Progress(std::int64_t totalUnitCount) : total_(totalUnitCount) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  std::int64_t totalUnitCount() const;
  void setTotalUnitCount(std::int64_t count);
  std::int64_t completedUnitCount() const;
  void setCompletedUnitCount(std::int64_t count);

  // Sets the handler that cancel() runs, replacing an earlier one. When the
  // progress is already cancelled, `handler` runs at once, on the calling
  // thread, before this returns. Each handler runs at most once.
  void setCancellationHandler(std::function<void()> handler);

  // Marks the progress cancelled (for good) and runs the handler set so
  // far, once, on the calling thread. Later calls do nothing.
  void cancel();
  bool isCancelled() const;

 private:
  mutable std::mutex mutex_;
  std::int64_t total_;
  std::int64_t completed_ = 0;
  bool cancelled_ = false;
  std::function<void()> handler_;  // not yet run; empty once run
};

}  // namespace vantrel::fp
