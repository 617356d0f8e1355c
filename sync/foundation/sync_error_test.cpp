/*
 * Checks how a SyncError presents itself: its kind, its text, its bridged ErrorView, its optional
 * service code, its equality and its what() string. The first two tests walk one shared table of
 * sample errors, while the others build their values in place. The table ties the number of each
 * kind to the bridged error code, so reordering the kinds makes these tests fail.
 */
#include "sync/foundation/sync_error.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel {
namespace {

using Code = SyncError::ServiceCode;

// One error with the number and text expected of it. The same index is compared with kind() and
// with the bridged code, so those two must stay in step.
struct CaseRow {
  SyncError error;
  int index;
  std::string description;
};

// Rows run in index order from 0 to 7. The empty invalidResponse message must come back empty, and
// the api row must bridge as code 1, not as its status 503.
std::vector<CaseRow> everyCase() {
  return {
      {SyncError::configuration("Bad build."), 0, "Bad build."},
      {SyncError::api(503, Code::temporary_failure, "Try later."), 1, "Try later."},
      {SyncError::invalidResponse(""), 2, ""},
      {SyncError::signInRequired(), 3, "Sign in to Vantrel."},
      {SyncError::expiredAnchor(), 4, "The workspace needs to be enumerated again."},
      {SyncError::invalidPage(), 5, "The workspace page expired."},
      {SyncError::integrity(), 6,
       "The transferred file did not match the expected size and checksum."},
      {SyncError::signedURLExpired(), 7, "The transfer URL expired."},
  };
}

TEST(SyncErrorTest, EachCaseBridgesWithItsIndexAndDescription) {
  for (const auto& row : everyCase()) {
    SCOPED_TRACE(row.index);
    EXPECT_EQ(static_cast<int>(row.error.kind()), row.index);
    EXPECT_EQ(row.error.errorDescription(), row.description);

    const ErrorView view = describeError(std::make_exception_ptr(row.error));
    EXPECT_EQ(view.domain, "VantrelSync.SyncError");
    EXPECT_EQ(view.code, row.index);
    EXPECT_EQ(view.description, row.description);
    EXPECT_TRUE(view.userInfo.empty());
    EXPECT_EQ(view.underlying, nullptr);
  }
}

TEST(SyncErrorTest, ServiceCodeIsPresentOnlyForApiWithACode) {
  for (const auto& row : everyCase()) {
    // The api row carries a code, so it is left out here and both api variants are built by hand
    // below.
    if (row.error.kind() == SyncError::Case::api) continue;
    EXPECT_FALSE(row.error.serviceCode().has_value()) << row.index;
    EXPECT_EQ(row.error.serviceCodeText(), "") << row.index;
  }
  const auto withCode = SyncError::api(409, Code::stale_base, "Changed elsewhere.");
  EXPECT_EQ(withCode.serviceCode(), Code::stale_base);
  EXPECT_EQ(withCode.serviceCodeText(), "stale_base");
  EXPECT_EQ(withCode.status(), 409);
  EXPECT_EQ(withCode.message(), "Changed elsewhere.");

  const auto withoutCode = SyncError::api(502, std::nullopt, "Bad gateway.");
  EXPECT_FALSE(withoutCode.serviceCode().has_value());
  EXPECT_EQ(withoutCode.serviceCodeText(), "");
}

TEST(SyncErrorTest, EqualityComparesCaseAndEveryPayloadField) {
  // Each inequality below changes a single field of this value, so a comparison that forgot one
  // field would fail on exactly that line.
  const auto base = SyncError::api(503, Code::temporary_failure, "Try later.");
  EXPECT_EQ(base, SyncError::api(503, Code::temporary_failure, "Try later."));
  EXPECT_NE(base, SyncError::api(503, Code::temporary_failure, "Other."));
  EXPECT_NE(base, SyncError::api(503, std::nullopt, "Try later."));
  EXPECT_NE(base, SyncError::api(500, Code::temporary_failure, "Try later."));
  EXPECT_NE(base, SyncError::api(503, Code::invalid_request, "Try later."));
  // Two absent service codes count as equal.
  EXPECT_EQ(SyncError::api(404, std::nullopt, "x"), SyncError::api(404, std::nullopt, "x"));

  // Same message, different case.
  EXPECT_NE(SyncError::configuration("x"), SyncError::invalidResponse("x"));
  EXPECT_EQ(SyncError::configuration("x"), SyncError::configuration("x"));
  EXPECT_NE(SyncError::configuration("x"), SyncError::configuration("y"));
  EXPECT_EQ(SyncError::integrity(), SyncError::integrity());
  EXPECT_NE(SyncError::integrity(), SyncError::invalidPage());

  // Messages are texts: canonically equivalent spellings are equal.
  EXPECT_EQ(SyncError::configuration("Caf\xC3\xA9"), SyncError::configuration("Cafe\xCC\x81"));
}

// Catching by base reference keeps the thrown object intact, so what() must give the same text as
// errorDescription() does in the table.
TEST(SyncErrorTest, CaughtAsStdExceptionExplainsItself) {
  try {
    throw SyncError::signedURLExpired();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The transfer URL expired.");
  }
}

}  // namespace
}  // namespace vantrel
