// The sync library's logger and the one message it writes.
#pragma once

#include <exception>

#include "platform/log/logger.h"

namespace vantrel {

// The library's logger: subsystem "com.vantrel.sync", category "workspace".
// Made once per process on first use (thread-safe), then shared read-only.
const log::Logger& workspaceLog();

// Records that a temporary file could not be removed: one error-level entry
// "Could not clean up a temporary file: <description>", the error's
// description marked private (it may hold paths and names). The caller goes
// on as if the removal had succeeded. Never throws.
void reportCleanupFailure(const std::exception_ptr& error) noexcept;

}  // namespace vantrel
