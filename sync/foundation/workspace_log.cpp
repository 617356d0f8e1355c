#include "sync/foundation/workspace_log.h"

#include "platform/base/error.h"

namespace vantrel {

const log::Logger& workspaceLog() {
  // Never destroyed: threads may still log while the process exits.
  static const auto* const logger = new log::Logger("com.vantrel.sync", "workspace");
  return *logger;
}

void reportCleanupFailure(const std::exception_ptr& error) noexcept {
  try {
    workspaceLog().error("Could not clean up a temporary file: %{private}s",
                         {describeError(error).description});
  } catch (...) {
    // Describing the error ran out of memory: nothing is logged.
  }
}

}  // namespace vantrel
