/*
 * Feeds byte counts and HTTP statuses straight into the progress reporters and the response check,
 * and compares what they report or throw, without running a transfer.
 */
#include "sync/engine/originals.h"

#include <gtest/gtest.h>

#include <vector>

#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

TEST(UploadProgressTest, ReportsOnlyNewHighsAndNothingOnceFinished) {
  std::vector<std::int64_t> reports;
  UploadProgress progress([&](std::int64_t sent) { reports.push_back(sent); });
  // A first attempt, then a retry (same object) that starts again from 0.
  for (const std::int64_t sent : {0, 100, 100, 400, 1000}) progress.didSend(sent);
  // The high of 1000 survives the retry, so 50, 900 and the repeated 1000 stay silent and only
  // 1200 is reported.
  for (const std::int64_t sent : {50, 900, 1000, 1200}) progress.didSend(sent);
  progress.finish();
  // 5000 would be a new high, so only finish() can keep it out of the reports.
  progress.didSend(5000);
  EXPECT_EQ(reports, (std::vector<std::int64_t>{100, 400, 1000, 1200}));
}

TEST(DownloadProgressTest, ReportsClampedCountsOfSuccessfulRepliesWithAnExpectedSize) {
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  const auto record = [&](std::int64_t received, std::int64_t expected) { reports.emplace_back(received, expected); };
  const DownloadProgress progress(100, record);
  // Nothing is reported for zero bytes, nor for the body of a 404. The 150 bytes below are cut to
  // the expected 100, and an expected size of 0 silences the last call.
  progress.didReceive(0, 200);
  progress.didReceive(40, 404);
  progress.didReceive(40, 206);
  progress.didReceive(150, 200);
  DownloadProgress(0, record).didReceive(10, 200);
  EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{40, 100}, {100, 100}}));
}

TEST(CheckResponseTest, AppliesTheStatusRulesInOrder) {
  // Turns a thrown SyncError into a value, so that a passing status (nullopt) and the exact error
  // can both be compared.
  const auto outcome = [](std::optional<int> status) -> std::optional<SyncError> {
    try {
      Originals::checkResponse(status);
      return std::nullopt;
    } catch (const SyncError& error) {
      return error;
    }
  };
  EXPECT_EQ(outcome(std::nullopt), SyncError::invalidResponse("Original storage returned an invalid response."));
  // 401 and 403 must be told apart before the general rule for statuses outside 200 to 299, which
  // would otherwise report them like the 499 below.
  EXPECT_EQ(outcome(401), SyncError::signedURLExpired());
  EXPECT_EQ(outcome(403), SyncError::signedURLExpired());
  EXPECT_FALSE(outcome(200));
  EXPECT_FALSE(outcome(299));
  EXPECT_EQ(outcome(101), SyncError::invalidResponse("Original storage returned HTTP 101."));
  EXPECT_EQ(outcome(499), SyncError::invalidResponse("Original storage returned HTTP 499."));
  EXPECT_EQ(outcome(500), SyncError::api(500, SyncError::ServiceCode::temporary_failure,
                                         "Original storage temporarily unavailable."));
}

}  // namespace
}  // namespace vantrel
