#include "platform/fileprovider/error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vantrel::fp {
namespace {

ErrorView viewOf(const vantrel::Error& error) {
  try {
    throw error;
  } catch (...) {
    return describeError(std::current_exception());
  }
}

TEST(FileProviderError, EveryCodeHasTheDomainItsNumberAndItsOwnText) {
  struct Row {
    Error::Code code;
    std::int64_t number;
  };
  const Row rows[] = {
      {Error::notAuthenticated, -1000},  {Error::filenameCollision, -1001},
      {Error::syncAnchorExpired, -1002}, {Error::pageExpired, -1002},
      {Error::serverUnreachable, -1004}, {Error::noSuchItem, -1005},
      {Error::deletionRejected, -1006},  {Error::directoryNotEmpty, -1007},
      {Error::cannotSynchronize, -2005}, {Error::versionNoLongerAvailable, -2009},
  };
  std::set<std::string> texts;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.number);
    const ErrorView view = viewOf(Error(row.code));
    EXPECT_EQ(view.domain, "NSFileProviderErrorDomain");
    EXPECT_EQ(view.code, row.number);
    EXPECT_FALSE(view.description.empty());
    EXPECT_TRUE(view.userInfo.empty());
    EXPECT_EQ(view.underlying, nullptr);
    texts.insert(view.description);
  }
  // One text per distinct code: the two names of -1002 share theirs.
  EXPECT_EQ(texts.size(), std::size(rows) - 1);
}

TEST(FileProviderError, FactoriesCarryTheItemIdentifier) {
  const ItemIdentifier item("workspace-1:2");

  const ErrorView collision = viewOf(Error::forCollision(item));
  EXPECT_EQ(collision.domain, "NSFileProviderErrorDomain");
  EXPECT_EQ(collision.code, -1001);
  EXPECT_EQ(collision.description, viewOf(Error(Error::filenameCollision)).description);
  EXPECT_EQ(collision.userInfo,
            (std::map<std::string, std::string>{{"NSFileProviderErrorCollidingItem", "workspace-1:2"}}));

  const ErrorView rejected = viewOf(Error::forRejectedDeletion(item));
  EXPECT_EQ(rejected.code, -1006);
  EXPECT_EQ(rejected.userInfo,
            (std::map<std::string, std::string>{{"NSFileProviderErrorItem", "workspace-1:2"}}));
}

TEST(FileProviderError, KeepsAnUnderlyingErrorAndToleratesUnknownCodes) {
  const Error wrapped(Error::serverUnreachable, {},
                      std::make_exception_ptr(CocoaError(CocoaError::coderReadCorrupt, "bad")));
  const ErrorView view = viewOf(wrapped);
  ASSERT_NE(view.underlying, nullptr);
  EXPECT_EQ(view.underlying->domain, "NSCocoaErrorDomain");

  const ErrorView unknown = viewOf(Error(static_cast<Error::Code>(-3000)));
  EXPECT_EQ(unknown.code, -3000);
  EXPECT_FALSE(unknown.description.empty());
}

}  // namespace
}  // namespace vantrel::fp
