/*
 * Checks withRetry and isOfflineError against tables of errors. The small helpers build exception
 * pointers, bare or inside a ClientError, and a ManualClock records the waits so that the back-off
 * can be compared exactly. The two tables treat wrapping differently: withRetry must see through
 * one layer, isOfflineError through none.
 */
#include "sync/client/retry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/base/manual_clock.h"
#include "platform/base/url_error.h"
#include "sync/client/client_error.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Code = SyncError::ServiceCode;
using Waits = std::vector<Clock::Duration>;

// The operation id, stage and empty request and response are filler: the retry code reads only the
// underlying error.
std::exception_ptr wrapped(std::exception_ptr error) {
  return std::make_exception_ptr(
      http::ClientError("getItem", http::ClientError::Stage::transport, {}, std::nullopt, std::nullopt, error));
}

template <class E>
std::exception_ptr error(E value) {
  return std::make_exception_ptr(std::move(value));
}

std::exception_ptr urlError(URLError::Code code) { return error(URLError(code)); }
// The status varies while the code stays the same, to show that the code alone makes a failure
// temporary.
std::exception_ptr temporaryFailure(int status) {
  return error(SyncError::api(status, Code::temporary_failure, "Sync failed (temporary_failure)."));
}

TEST(WithRetry, RetriesOnlyTransientFailuresTwiceAfter300And600Milliseconds) {
  // Shares status 503 with the temporary failure but has another code, so it must not be retried.
  const auto forbidden503 = error(SyncError::api(503, Code::forbidden, "Sync failed (forbidden)."));
  const auto signIn = error(SyncError::signInRequired());
  const auto invalid = error(SyncError::invalidResponse("Sync returned HTTP 302 without a Vantrel error."));
  const auto decoding = error(DecodingError(DecodingError::Kind::keyNotFound, {}, "No value for userId"));
  // Held in a variable because the first row both throws it and expects this same object back; the
  // two earlier failures of that row are separate objects, so returning one of them would fail the
  // test.
  const auto third503 = temporaryFailure(503);
  const auto offline = urlError(URLError::notConnectedToInternet);
  const auto cancelled = error(CancellationError());
  const auto urlCancelled = urlError(URLError::cancelled);
  struct Row {
    const char* name;
    // Run n throws entry n - 1; once the list is used up, the run returns 42. A row with one
    // failure and two runs therefore ends in success.
    std::vector<std::exception_ptr> failures;  // one per run; then the run succeeds
    int runs;
    Waits waits;
    std::exception_ptr thrown;  // none: the value is returned
  };
  const Row rows[] = {
      {"503 temporary_failure x3", {temporaryFailure(503), wrapped(temporaryFailure(503)), wrapped(third503)}, 3,
       {300ms, 600ms}, third503},
      {"wrapped timedOut, then success", {wrapped(urlError(URLError::timedOut))}, 2, {300ms}, nullptr},
      {"connection lost twice, then success",
       {urlError(URLError::networkConnectionLost), wrapped(urlError(URLError::networkConnectionLost))}, 3,
       {300ms, 600ms}, nullptr},
      {"500 temporary_failure, then success", {wrapped(temporaryFailure(500))}, 2, {300ms}, nullptr},
      {"not connected", {wrapped(offline)}, 1, {}, offline},
      {"cannot connect", {urlError(URLError::cannotConnectToHost)}, 1, {}, nullptr},
      {"503 forbidden", {wrapped(forbidden503)}, 1, {}, forbidden503},
      {"sign-in required", {wrapped(signIn)}, 1, {}, signIn},
      {"invalid response", {wrapped(invalid)}, 1, {}, invalid},
      {"decoding error", {wrapped(decoding)}, 1, {}, decoding},
      {"cancelled", {wrapped(cancelled)}, 1, {}, cancelled},
      {"URL cancelled", {urlCancelled}, 1, {}, urlCancelled},
  };
  for (const Row& row : rows) {
    // A fresh clock for each row, so that sleeps() holds the waits of that row alone.
    ManualClock clock;
    int runs = 0;
    try {
      const int value = withRetry(
          clock,
          [&] {
            ++runs;
            if (static_cast<std::size_t>(runs) <= row.failures.size()) std::rethrow_exception(row.failures[runs - 1]);
            return 42;
          },
          {});
      EXPECT_EQ(value, 42) << row.name;
      EXPECT_FALSE(row.thrown) << row.name;
    } catch (...) {
      const auto thrown = std::current_exception();
      // Holds for every row that throws: the ClientError wrapper must be gone by the time the
      // caller sees the error.
      EXPECT_NE(describeError(thrown).domain, std::string(http::kClientErrorDomain)) << row.name;
      if (row.thrown) {
        // Exception pointers compare by object, not by content, so an equal copy of the error
        // would not do.
        EXPECT_EQ(thrown, row.thrown) << row.name << ": " << describeError(thrown).description;
      } else {
        // Reached by the "cannot connect" row, which throws without naming its error; there only
        // the domain is checked.
        EXPECT_EQ(describeError(thrown).domain, std::string(kURLErrorDomain)) << row.name;
      }
    }
    EXPECT_EQ(runs, row.runs) << row.name;
    EXPECT_EQ(clock.sleeps(), row.waits) << row.name;
  }
}

// The failure has to be transient: any other would be thrown before a wait begins, and the stop
// would never come into play.
TEST(WithRetry, AStopDuringAWaitEndsWithTheCancellationErrorAndNoFurtherRun) {
  ManualClock clock;
  std::stop_source stop;
  int runs = 0;
  const auto attempt = [&]() -> int {
    ++runs;
    // Requested inside the run, so the stop is already set when afterFailedRun starts its 300 ms
    // wait.
    stop.request_stop();
    std::rethrow_exception(wrapped(urlError(URLError::timedOut)));
  };
  EXPECT_THROW(withRetry(clock, attempt, stop.get_token()), CancellationError);
  EXPECT_EQ(runs, 1);
}

// The same timedOut and temporary_failure errors appear bare with true and wrapped with false,
// which pins down that no layer is opened. The null row covers the early return for "no error".
TEST(IsOfflineError, CountsTheCannotReachErrorsButLooksInsideNothing) {
  const std::pair<std::exception_ptr, bool> rows[] = {
      {temporaryFailure(503), true},
      {temporaryFailure(500), true},
      {urlError(URLError::notConnectedToInternet), true},
      {urlError(URLError::networkConnectionLost), true},
      {urlError(URLError::timedOut), true},
      {urlError(URLError::cannotFindHost), true},
      {urlError(URLError::cannotConnectToHost), true},
      {urlError(URLError::dnsLookupFailed), true},
      {wrapped(urlError(URLError::timedOut)), false},
      {wrapped(temporaryFailure(503)), false},
      {urlError(URLError::cancelled), false},
      {urlError(URLError::secureConnectionFailed), false},
      {urlError(URLError::badServerResponse), false},
      {error(SyncError::api(503, Code::forbidden, "Sync failed (forbidden).")), false},
      {error(SyncError::api(503, std::nullopt, "")), false},
      {error(SyncError::signInRequired()), false},
      {error(CancellationError()), false},
      {error(std::runtime_error("other")), false},
      {nullptr, false},
  };
  for (const auto& [failure, offline] : rows) {
    EXPECT_EQ(isOfflineError(failure), offline) << describeError(failure).domain << " "
                                                << describeError(failure).description;
  }
}

}  // namespace
}  // namespace vantrel
