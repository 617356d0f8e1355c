/*
 * Builds the engine's own errors and recognises service refusals; the exception_ptr overload
 * unwraps its error and leaves the decision to the SyncError one.
 */
#include "sync/engine/engine_errors.h"

namespace vantrel {

CocoaError writeNoPermission() {
  return CocoaError(kFileWriteNoPermission, "You don't have permission to save the file.");
}

SyncError anotherItemAnswered() { return SyncError::invalidResponse("The service answered with another item."); }

bool isServiceError(const SyncError& error, SyncError::ServiceCode code) noexcept {
  return error.kind() == SyncError::Case::api && error.serviceCode() == code;
}

bool isServiceError(const std::exception_ptr& error, SyncError::ServiceCode code) {
  try {
    // Rethrowing is how the held error's type is learnt; `error` must not be null.
    std::rethrow_exception(error);
  } catch (const SyncError& syncError) {
    return isServiceError(syncError, code);
  } catch (...) {
    return false;
  }
}

}  // namespace vantrel
