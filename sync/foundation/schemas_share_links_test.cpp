/*
 * Checks how the share-link request and reply bodies are written as JSON text and read back. Valid
 * bodies go through expectFixture with the record they stand for, while refused ones are wrapped
 * by reading and handed to expectFailures with the error kind and coding path they must produce.
 * The tests share no state.
 */
#include "sync/foundation/schemas_share_links.h"

#include <gtest/gtest.h>

#include "sync/foundation/record_test_support.h"

namespace vantrel::Components::Schemas {
namespace {

using Action = ShareLinkEdit::actionPayload;
using Kind = DecodingError::Kind;
using testing::reading;

TEST(ShareLinkRecords, RoundTripFromFullAndMinimalFixtures) {
  testing::expectFixture(R"({"action":"revoke","shareId":"s-1"})", ShareLinkEdit{Action::revoke, "s-1"});
  testing::expectFixture(R"({"action":"reset"})", ShareLinkEdit{Action::reset});
  testing::expectFixture(R"({"id":"l-1","url":"https://share.example/l-1"})",
                         ShareLinkResult{"l-1", "https://share.example/l-1"});
  testing::expectFixture(R"({"id":"l-1"})", ShareLinkResult{"l-1"});
}

// An absent shareId leaves its key out; writing it as null would break both exact comparisons.
TEST(ShareLinkRecords, TheEngineRequestIsExactlyTheCopyAction) {
  EXPECT_EQ(json::encodeText(ShareLinkEdit{Action::copy}), R"({"action":"copy"})");
  EXPECT_EQ(json::encodeSortedPretty(ShareLinkEdit{Action::copy}), "{\n  \"action\": \"copy\"\n}");
}

// A missing url and an explicit null give the same empty value, so a caller cannot tell them
// apart.
TEST(ShareLinkRecords, AReplyWithoutUrlStillReads) {
  EXPECT_EQ(json::decode<ShareLinkResult>(R"({"id":"l-1"})").url, std::nullopt);
  EXPECT_EQ(json::decode<ShareLinkResult>(R"({"id":"l-1","url":null})").url, std::nullopt);
}

TEST(ShareLinkRecords, ActionTextsAreExact) {
  // The order is that of the text list in textEnumCases, so a new action must be added here as
  // well.
  EXPECT_EQ(json::allCases<Action>(), (std::array{Action::copy, Action::reset, Action::revoke}));
  for (const Action action : json::allCases<Action>()) {
    EXPECT_EQ(json::fromRawValue<Action>(json::rawValue(action)), action);
  }
  // Matching neither folds case nor trims blanks, and an empty text selects no default action.
  for (const char* text : {"Copy", "COPY", " copy", "copy ", "", "delete"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json::fromRawValue<Action>(text), std::nullopt);
  }
  // For a missing key the path names the absent key itself. An unknown key is refused even when
  // its value is null, as with "expires".
  testing::expectFailures({
      {"action differs in case", reading<ShareLinkEdit>(R"({"action":"Copy"})"), Kind::dataCorrupted, "action"},
      {"action missing", reading<ShareLinkEdit>(R"({"shareId":"s"})"), Kind::keyNotFound, "action"},
      {"unknown key in the request", reading<ShareLinkEdit>(R"({"action":"copy","item":"i"})"), Kind::dataCorrupted,
       "item"},
      {"reply without id", reading<ShareLinkResult>(R"({"url":"https://s/l"})"), Kind::keyNotFound, "id"},
      {"unknown key in the reply", reading<ShareLinkResult>(R"({"id":"l","expires":null})"), Kind::dataCorrupted,
       "expires"},
  });
}

}  // namespace
}  // namespace vantrel::Components::Schemas
