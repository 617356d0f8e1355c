// The bounded retry of one service request, and the test for "the service
// cannot be reached just now".
//
// withRetry runs an attempt at most three times. After a failure it looks
// one level inside http::ClientError (never deeper) and retries only a
// transient failure:
//   SyncError api with code temporary_failure (any status), or
//   URLError timedOut or networkConnectionLost,
// waiting 300 ms after the first failure and 600 ms after the second. Any
// other failure, and a transient one on the third run, is thrown unwrapped;
// so a caller never sees a ClientError. Cancellation reported by the attempt
// (CancellationError, URLError cancelled) is not transient; a stop during a
// wait throws CancellationError and the last failure is dropped.
//
// isOfflineError is true for SyncError api temporary_failure and for the URL
// errors notConnectedToInternet, networkConnectionLost, timedOut,
// cannotFindHost, cannotConnectToHost and dnsLookupFailed. It does not look
// inside a ClientError: a wrapped error is not offline.
//
// Both are stateless; calls run side by side freely.
#pragma once

#include <exception>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "platform/base/clock.h"

namespace vantrel {

namespace detail {
// After failed run number `run` (0-based) with `failure`: returns after the
// wait when another run is due; else throws the unwrapped failure.
void afterFailedRun(Clock& clock, const std::exception_ptr& failure, int run, std::stop_token stop);
}  // namespace detail

// `attempt` is called with no arguments and makes one attempt; its result is
// returned. Waits on `clock`; a service client passes its own retry clock
// (SyncAPI::withRetry), so tests never wait for real.
template <class Attempt>
auto withRetry(Clock& clock, Attempt&& attempt, std::stop_token stop) -> std::invoke_result_t<Attempt&> {
  for (int run = 0;; ++run) {
    try {
      return attempt();
    } catch (...) {
      detail::afterFailedRun(clock, std::current_exception(), run, stop);
    }
  }
}

bool isOfflineError(const std::exception_ptr& error);

}  // namespace vantrel
