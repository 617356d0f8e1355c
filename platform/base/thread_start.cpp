/*
 * Holds one process-wide hook in an atomic pointer that starting threads read and call.
 */
#include "platform/base/thread_start.h"

#include <atomic>

namespace vantrel {
namespace {

std::atomic<ThreadStartHook> hook{nullptr};

}  // namespace

void setThreadStartHook(ThreadStartHook value) noexcept { hook.store(value); }

void runThreadStartHook() noexcept {
  // One load, so the pointer tested is the pointer called.
  if (const ThreadStartHook current = hook.load()) current();
}

}  // namespace vantrel
