/*
 * Checks the File Provider errors as a receiver meets them, by throwing and catching them and
 * comparing the resulting ErrorView. Codes, the domain and the user-info keys are written out as
 * literals, so a changed constant in the header fails here instead of changing both sides of the
 * comparison.
 */
#include "platform/fileprovider/error.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/fileprovider/basic_item.h"

namespace vantrel::fp {
namespace {

// The throw copies by the parameter's static type, so only the vantrel::Error part travels. That
// is enough for the view, but item() has to be checked on the original error.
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
  // A set keeps equal texts once, so two codes sharing a text by mistake would shrink it: the ten
  // rows must leave nine.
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

TEST(FileProviderError, FactoriesCarryTheItemAndItsIdentifier) {
  const auto item = std::make_shared<const BasicItem>(BasicItem::Properties{
      .identifier = ItemIdentifier("workspace-1:2"), .parent = ItemIdentifier::rootContainer(), .filename = "Plan"});

  const Error collision = Error::forCollision(item);
  EXPECT_EQ(collision.item(), item);
  const ErrorView collisionView = viewOf(collision);
  EXPECT_EQ(collisionView.domain, "NSFileProviderErrorDomain");
  EXPECT_EQ(collisionView.code, -1001);
  EXPECT_EQ(collisionView.description, Error::describe(Error::filenameCollision));
  // Comparing the whole map also proves that the factory adds no other key.
  EXPECT_EQ(collisionView.userInfo,
            (std::map<std::string, std::string>{{"NSFileProviderErrorCollidingItem", "workspace-1:2"}}));

  const Error rejected = Error::forRejectedDeletion(item);
  EXPECT_EQ(rejected.item(), item);
  EXPECT_EQ(rejected.code(), -1006);
  EXPECT_EQ(viewOf(rejected).userInfo,
            (std::map<std::string, std::string>{{"NSFileProviderErrorItem", "workspace-1:2"}}));

  // The item survives being thrown and caught as the File Provider error.
  try {
    // Thrown directly and not through viewOf(), so that the exception keeps the type Error and
    // with it the item.
    throw Error::forCollision(item);
  } catch (const Error& caught) {
    EXPECT_EQ(caught.item(), item);
  }
  EXPECT_EQ(Error(Error::noSuchItem).item(), nullptr);
}

TEST(FileProviderError, KeepsAnUnderlyingErrorAndToleratesUnknownCodes) {
  const Error wrapped(Error::serverUnreachable, {},
                      std::make_exception_ptr(CocoaError(CocoaError::coderReadCorrupt, "bad")));
  const ErrorView view = viewOf(wrapped);
  ASSERT_NE(view.underlying, nullptr);
  EXPECT_EQ(view.underlying->domain, "NSCocoaErrorDomain");

  // The enum has a fixed underlying type, so -3000 is a valid value without an enumerator, and
  // describe() leaves its switch for the generic text.
  const ErrorView unknown = viewOf(Error(static_cast<Error::Code>(-3000)));
  EXPECT_EQ(unknown.code, -3000);
  EXPECT_FALSE(unknown.description.empty());
}

}  // namespace
}  // namespace vantrel::fp
