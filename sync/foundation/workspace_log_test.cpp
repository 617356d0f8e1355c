/*
 * Reads the cleanup-failure report back through a LogCapture that is opened before the report is
 * made. Between them the tests pin the entry's fields, the redaction of its private part and the
 * handling of a null error.
 */
#include "sync/foundation/workspace_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/base/error.h"
#include "platform/log/capture.h"

namespace vantrel {
namespace {

using ::testing::ElementsAre;

TEST(WorkspaceLogTest, CleanupFailureIsOneErrorEntryWithThePrivateDescriptionRedacted) {
  log::LogCapture capture;
  const auto error = std::make_exception_ptr(POSIXError(EACCES, "/home/ann/Taxes 2024.pdf"));
  reportCleanupFailure(error);

  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].subsystem, "com.vantrel.sync");
  EXPECT_EQ(entries[0].category, "workspace");
  EXPECT_EQ(entries[0].level, log::Level::error);
  EXPECT_EQ(entries[0].message, "Could not clean up a temporary file: <private>");
  EXPECT_THAT(entries[0].arguments,
              ElementsAre(log::Argument{describeError(error).description, true}));
}

TEST(WorkspaceLogTest, ShowingPrivateDataRevealsTheDescription) {
  log::LogCapture capture;
  log::setShowsPrivateData(true);
  reportCleanupFailure(std::make_exception_ptr(std::runtime_error("disk gone")));
  // Reset before the assertions, because a failing ASSERT_EQ returns at once and would skip a
  // later reset. The message must still show the text although entries() is called after the
  // reset.
  log::setShowsPrivateData(false);
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Could not clean up a temporary file: disk gone");
}

TEST(WorkspaceLogTest, NeverThrowsEvenWithoutAnError) {
  log::LogCapture capture;
  // A null exception_ptr holds no exception to describe, yet it must still yield one entry.
  EXPECT_NO_THROW(reportCleanupFailure(nullptr));
  EXPECT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(&workspaceLog(), &workspaceLog());
}

}  // namespace
}  // namespace vantrel
