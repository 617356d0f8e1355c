/*
 * Decides what follows a failed run: a wait before the next one, or the cause thrown to the
 * caller. afterFailedRun strips one ClientError layer and classifies what is left; isOfflineError
 * classifies the error exactly as given, by a longer list of URL errors. The two share only the
 * temporary_failure test.
 */
#include "sync/client/retry.h"

#include <chrono>

#include "platform/base/url_error.h"
#include "sync/client/client_error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

constexpr int kMaxRuns = 3;
constexpr std::chrono::milliseconds kFirstWait{300};

bool isTemporaryFailure(const SyncError& error) {
  return error.kind() == SyncError::Case::api &&
         error.serviceCode() == SyncError::ServiceCode::temporary_failure;
}

// The error inside a ClientError, else the error itself.
std::exception_ptr unwrapped(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const http::ClientError& wrapper) {
    // A wrapper without an underlying error stands for itself, so the result can always be
    // rethrown.
    return wrapper.underlying() ? wrapper.underlying() : error;
  } catch (...) {
    return error;
  }
}

bool isTransient(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SyncError& syncError) {
    return isTemporaryFailure(syncError);
  } catch (const URLError& urlError) {
    const auto code = urlError.urlCode();
    return code == URLError::timedOut || code == URLError::networkConnectionLost;
  } catch (...) {
    return false;
  }
}

}  // namespace

void detail::afterFailedRun(Clock& clock, const std::exception_ptr& failure, int run, std::stop_token stop) {
  const std::exception_ptr cause = unwrapped(failure);
  // With kMaxRuns 3, run 2 gives 3 >= 3, so even a transient cause is thrown.
  if (run + 1 >= kMaxRuns || !isTransient(cause)) std::rethrow_exception(cause);
  // Run 0 waits 300 ms * 1, run 1 waits 300 ms * 2 = 600 ms.
  clock.sleepFor(kFirstWait * (1 << run), stop);
}

bool isOfflineError(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined, so null must be answered first.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const SyncError& syncError) {
    return isTemporaryFailure(syncError);
  } catch (const URLError& urlError) {
    switch (urlError.urlCode()) {
      case URLError::notConnectedToInternet:
      case URLError::networkConnectionLost:
      case URLError::timedOut:
      case URLError::cannotFindHost:
      case URLError::cannotConnectToHost:
      case URLError::dnsLookupFailed:
        return true;
      default:
        return false;
    }
  } catch (...) {
    return false;
  }
}

}  // namespace vantrel
