/*
 * Checks how a Finder position is built, written to JSON, read back and compared. Most tests start
 * from one sample position and from a hand-written JSON text that must match it exactly, so a
 * change to either has to be made in both. The failure table then covers missing or malformed
 * members, and the last test alters the sample one field at a time to show that equality notices
 * each change.
 */
#include "sync/index/finder_position.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/foundation/record_test_support.h"
#include "sync/index/finder_test_support.h"

namespace vantrel::testing {
namespace {

// Lower case on purpose: the expected JSON holds the same UUID in upper case, so the comparison
// also covers the case of written revisions.
constexpr const char* kRevision = "0d9c8b7a-6f5e-4d3c-8b2a-190817263544";

// Only w1 has an anchor and a revision, so the sample also covers a shown workspace, w2, that
// appears in neither dictionary.
FinderPosition sample() {
  return position(fp::ItemIdentifier::workingSet(), {entry("w1"), entry("w2")}, {{"w1", kAnchor}},
                  {{"w1", uuid(kRevision)}});
}

// The JSON of sample() with `extra` spliced in before its closing brace.
std::string sampleJSON(const std::string& revisions = R"(,"workspaceRevisions":{"w1":"0D9C8B7A-6F5E-4D3C-8B2A-190817263544"})",
                       const std::string& flag = R"(,"accountRootProjected":true)", const std::string& extra = "") {
  // The flag, revisions and extra pieces each bring their own leading comma, so passing an empty
  // string drops that member and still leaves valid JSON. With the defaults the text is exactly
  // what encoding sample() must produce.
  return R"({"session":"5B1F3C2A-9D4E-4F60-8A7B-1C2D3E4F5A6B","container":"NSFileProviderWorkingSetContainerItemIdentifier",)"
         R"("entries":[{"workspace":{"id":"w1","name":"Design","rootId":"root-w1","role":"editor"},"slug":"slug-w1","generation":"g1"},)"
         R"({"workspace":{"id":"w2","name":"Design","rootId":"root-w2","role":"editor"},"slug":"slug-w2","generation":"g1"}],)"
         R"("contents":{"w1":{"generation":"6a0c31a8-6d0e-4b55-9a9e-5f6c7b8d9e0f","sequence":4}})" +
         flag + revisions + extra + "}";
}

TEST(FinderPosition, ConstructorMarksTheRootProjectedAndDropsEmptyRevisions) {
  const FinderPosition plain = position(fp::ItemIdentifier::trashContainer(), {entry("w1")});
  EXPECT_EQ(plain.container(), "NSFileProviderTrashContainerItemIdentifier");
  EXPECT_EQ(plain.accountRootProjected(), true);
  EXPECT_FALSE(plain.workspaceRevisions().has_value());
  // The key must be left out altogether; a null written under it would still count as one.
  EXPECT_EQ(json::encode(plain).count("workspaceRevisions"), 0u);

  EXPECT_EQ(sample().workspaceRevisions(), (std::map<std::string, Uuid>{{"w1", uuid(kRevision)}}));
}

TEST(FinderPosition, WritesItsFieldsInOrderWithAnUpperCaseSession) {
  // Comparing text, not parsed JSON, pins the key order as well as the values.
  EXPECT_EQ(json::encodeText(sample()), sampleJSON());
  EXPECT_EQ(json::decode<FinderPosition>(json::encodeText(sample())), sample());
  // The smallest position: entries and contents are empty but still have to be written, because
  // reading fails without them.
  const FinderPosition bare = position(fp::ItemIdentifier::rootContainer(), {});
  EXPECT_EQ(json::decode<FinderPosition>(json::encodeText(bare)), bare);
}

TEST(FinderPosition, ReadingIgnoresUnknownKeysAndTakesMissingOptionalsAsAbsent) {
  // The revision is in lower case here and must still equal the sample, since UUIDs are compared
  // by value and not by their text.
  EXPECT_EQ(json::decode<FinderPosition>(sampleJSON(R"(,"workspaceRevisions":{"w1":"0d9c8b7a-6f5e-4d3c-8b2a-190817263544"})",
                                                    R"(,"accountRootProjected":true)", R"(,"future":{"x":1})")),
            sample());

  // Covers both forms of absence at once: the revisions are present as null, while the flag has no
  // key at all.
  const FinderPosition withoutFlag = json::decode<FinderPosition>(sampleJSON(R"(,"workspaceRevisions":null)", ""));
  EXPECT_FALSE(withoutFlag.accountRootProjected().has_value());
  EXPECT_FALSE(withoutFlag.workspaceRevisions().has_value());

  // Kept as read: an empty dictionary is not absent, and a position that lacks
  // the flag is not one that has it.
  const FinderPosition emptyRevisions = json::decode<FinderPosition>(sampleJSON(R"(,"workspaceRevisions":{})"));
  // An assertion that ends the test, because the next line dereferences the optional.
  ASSERT_TRUE(emptyRevisions.workspaceRevisions().has_value());
  EXPECT_TRUE(emptyRevisions.workspaceRevisions()->empty());
  const FinderPosition unrevised = position(fp::ItemIdentifier::workingSet(), sample().entries(), sample().contents());
  // Both sides have the flag set to true and the same other fields, so only the empty dictionary
  // against the absent one can make them differ.
  EXPECT_NE(emptyRevisions, unrevised);
  // Here the revisions are absent on both sides, which leaves the missing flag as the only
  // difference.
  EXPECT_NE(json::decode<FinderPosition>(sampleJSON("", "")), unrevised);
}

TEST(FinderPosition, ReadingRequiresTheFourFields) {
  // Each row spoils one member and keeps the others readable, so the reported kind and path can
  // only come from that member. The last row shows the path growing through a dictionary:
  // contents, then the workspace id w1, then the anchor's missing sequence.
  expectFailures({
      {"no session", reading<FinderPosition>(R"({"container":"c","entries":[],"contents":{}})"),
       DecodingError::Kind::keyNotFound, "session"},
      {"no container", reading<FinderPosition>(R"({"session":"5B1F3C2A-9D4E-4F60-8A7B-1C2D3E4F5A6B","entries":[],"contents":{}})"),
       DecodingError::Kind::keyNotFound, "container"},
      {"no entries", reading<FinderPosition>(R"({"session":"5B1F3C2A-9D4E-4F60-8A7B-1C2D3E4F5A6B","container":"c","contents":{}})"),
       DecodingError::Kind::keyNotFound, "entries"},
      {"no contents", reading<FinderPosition>(R"({"session":"5B1F3C2A-9D4E-4F60-8A7B-1C2D3E4F5A6B","container":"c","entries":[]})"),
       DecodingError::Kind::keyNotFound, "contents"},
      {"session not a UUID", reading<FinderPosition>(R"({"session":"s","container":"c","entries":[],"contents":{}})"),
       DecodingError::Kind::dataCorrupted, "session"},
      {"contents not an object",
       reading<FinderPosition>(R"({"session":"5B1F3C2A-9D4E-4F60-8A7B-1C2D3E4F5A6B","container":"c","entries":[],"contents":[]})"),
       DecodingError::Kind::typeMismatch, "contents"},
      {"an anchor without sequence",
       reading<FinderPosition>(R"({"session":"5B1F3C2A-9D4E-4F60-8A7B-1C2D3E4F5A6B","container":"c","entries":[],"contents":{"w1":{"generation":"g"}}})"),
       DecodingError::Kind::keyNotFound, "contents.w1.sequence"},
  });
}

TEST(FinderPosition, EqualityComparesEveryField) {
  const FinderPosition base = sample();
  // Same generation with the sequence one higher, 5 instead of 4, so that row differs in the
  // sequence alone.
  const Anchor later{kAnchor.generation, kAnchor.sequence + 1};
  // Every row repeats the sample with one field altered. A field added to the position needs a row
  // here, otherwise equality could ignore it unnoticed.
  const struct {
    const char* what;
    FinderPosition other;
  } differences[] = {
      {"another session", position(fp::ItemIdentifier::workingSet(), base.entries(), base.contents(),
                                   *base.workspaceRevisions(), "6b1f3c2a-9d4e-4f60-8a7b-1c2d3e4f5a6b")},
      {"another container", position(fp::ItemIdentifier::trashContainer(), base.entries(), base.contents(),
                                     *base.workspaceRevisions())},
      {"entries reordered", position(fp::ItemIdentifier::workingSet(), {entry("w2"), entry("w1")}, base.contents(),
                                     *base.workspaceRevisions())},
      {"an entry changed", position(fp::ItemIdentifier::workingSet(), {entry("w1"), entry("w2", "g2")},
                                    base.contents(), *base.workspaceRevisions())},
      {"a workspace missing from contents",
       position(fp::ItemIdentifier::workingSet(), base.entries(), {}, *base.workspaceRevisions())},
      {"another sequence", position(fp::ItemIdentifier::workingSet(), base.entries(), {{"w1", later}},
                                    *base.workspaceRevisions())},
      {"another revision", position(fp::ItemIdentifier::workingSet(), base.entries(), base.contents(),
                                    {{"w1", uuid(kSession)}})},
      {"no revisions", position(fp::ItemIdentifier::workingSet(), base.entries(), base.contents())},
  };
  // Two separately built samples must be equal; without this, an equality that always answered
  // false would pass every row below.
  EXPECT_EQ(base, sample());
  for (const auto& difference : differences) {
    // Names the row in a failure message, since the loop reports the same source line for all of
    // them.
    SCOPED_TRACE(difference.what);
    EXPECT_NE(base, difference.other);
  }
}

}  // namespace
}  // namespace vantrel::testing
