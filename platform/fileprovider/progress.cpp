/*
 * One mutex guards the counts, the cancelled flag and the stored handler; whichever of cancel()
 * and setCancellationHandler() takes it second runs the handler, after releasing it.
 */
#include "platform/fileprovider/progress.h"

#include <utility>

namespace vantrel::fp {

std::int64_t Progress::totalUnitCount() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void Progress::setTotalUnitCount(std::int64_t count) {
  std::lock_guard lock(mutex_);
  total_ = count;
}

std::int64_t Progress::completedUnitCount() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t count) {
  std::lock_guard lock(mutex_);
  completed_ = count;
}

void Progress::setCancellationHandler(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      handler_ = std::move(handler);
      return;
    }
  }
  // Reached when cancel() came first: its caller found no such handler to run, so this call must.
  if (handler) handler();
}

void Progress::cancel() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // Leaves handler_ empty, so this progress no longer keeps the handler's captures alive.
    handler.swap(handler_);
  }
  if (handler) handler();
}

bool Progress::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace vantrel::fp
