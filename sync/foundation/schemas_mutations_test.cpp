/*
 * Pins the exact JSON of the mutation bodies and the deletion receipt in both directions, and
 * lists bodies that must be refused. Accepted bodies go through expectFixture, which checks text,
 * value and round trip together. Refused ones go through expectFailures, where each row holds a
 * decode that runs only when the table is walked. The tests in between cover optional fields,
 * where absent, null and false must be told apart or merged.
 */
#include "sync/foundation/schemas_mutations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/foundation/record_test_support.h"

namespace vantrel::Components::Schemas {
namespace {

using Kind = DecodingError::Kind;
using testing::keysOf;
using testing::reading;
using Keys = std::vector<std::string>;

TEST(MutationRecords, RoundTripFromFullAndMinimalFixtures) {
  // Values are given by position, so reordering the fields of a struct breaks these fixtures even
  // if its codingKeys stay as they are.
  testing::expectFixture(R"({"itemId":"f-1","parentId":"p-1","name":"Plans"})", CreateFolder{"f-1", "p-1", "Plans"});
  testing::expectFixture(R"({"baseMetadataVersion":7,"parentId":"p-2","name":"New"})", Edit{7, "p-2", "New"});
  testing::expectFixture(R"({"baseMetadataVersion":7})", Edit{7});
  testing::expectFixture(R"({"baseMetadataVersion":4,"baseContentVersionId":"cv-3"})", Delete{4, "cv-3"});
  testing::expectFixture(R"({"baseMetadataVersion":4})", Delete{4});
  testing::expectFixture(R"({"baseMetadataVersion":9,"baseContentVersionId":"cv-1","recursive":true})",
                         PermanentDelete{9, "cv-1", true});
  testing::expectFixture(R"({"baseMetadataVersion":9})", PermanentDelete{9});
  testing::expectFixture(R"({"itemId":"i-1"})", Receipt{"i-1"});
}

TEST(MutationRecords, EditWritesOnlyTheChangesItCarries) {
  struct Row {
    Edit edit;
    Keys keys;
  };
  // The rows cover the four combinations of the two optional fields. The second needs its explicit
  // nullopt, since without it "n" would land in parentId.
  const Row rows[] = {
      {Edit{3}, {"baseMetadataVersion"}},
      {Edit{3, std::nullopt, "n"}, {"baseMetadataVersion", "name"}},
      {Edit{3, "p", std::nullopt}, {"baseMetadataVersion", "parentId"}},
      {Edit{3, "p", "n"}, {"baseMetadataVersion", "parentId", "name"}},
  };
  for (const Row& row : rows) {
    // The trace prints the body, so a failing row can be recognised without an index.
    SCOPED_TRACE(json::encodeText(row.edit));
    EXPECT_EQ(keysOf(json::encode(row.edit)), row.keys);
  }
  // Null reads as absent, so such a body equals the bare one.
  EXPECT_EQ(json::decode<Edit>(R"({"baseMetadataVersion":3,"parentId":null})"), Edit{3});
}

TEST(MutationRecords, RecursiveFalseIsWrittenAndDiffersFromAbsent) {
  const PermanentDelete withFalse{5, "cv", false};
  // The third member is left out and stays an empty optional; the rest matches withFalse, so only
  // the flag can make the two differ.
  const PermanentDelete absent{5, "cv"};
  EXPECT_EQ(json::encodeText(withFalse), R"({"baseMetadataVersion":5,"baseContentVersionId":"cv","recursive":false})");
  EXPECT_EQ(keysOf(json::encode(absent)), (Keys{"baseMetadataVersion", "baseContentVersionId"}));
  EXPECT_NE(withFalse, absent);
  EXPECT_EQ(json::decode<PermanentDelete>(json::encodeText(withFalse)).recursive, false);
}

TEST(MutationRecords, ReadOnlyExactBodies) {
  // A null does not excuse an unknown key: parentId is refused in a receipt, although Edit reads
  // its own null parentId as absent. Values are not converted: the text "3" and the number 1 for a
  // flag are typeMismatch, while 3.5 is a number but not a whole one, hence dataCorrupted. The
  // last row fails only through a key that Edit does not list. No row gives an underlying count,
  // so each also expects an error that carries none.
  testing::expectFailures({
      {"receipt with a further key", reading<Receipt>(R"({"itemId":"i","deleted":true})"), Kind::dataCorrupted,
       "deleted"},
      {"receipt with a further null key", reading<Receipt>(R"({"itemId":"i","parentId":null})"),
       Kind::dataCorrupted, "parentId"},
      {"receipt without itemId", reading<Receipt>(R"({})"), Kind::keyNotFound, "itemId"},
      {"create folder without name", reading<CreateFolder>(R"({"itemId":"f","parentId":"p"})"), Kind::keyNotFound,
       "name"},
      {"base version as a string", reading<Edit>(R"({"baseMetadataVersion":"3"})"), Kind::typeMismatch,
       "baseMetadataVersion"},
      {"base version as a fraction", reading<Delete>(R"({"baseMetadataVersion":3.5})"), Kind::dataCorrupted,
       "baseMetadataVersion"},
      {"recursive as a number", reading<PermanentDelete>(R"({"baseMetadataVersion":1,"recursive":1})"),
       Kind::typeMismatch, "recursive"},
      {"a delete body is not an edit", reading<Edit>(R"({"baseMetadataVersion":1,"baseContentVersionId":"c"})"),
       Kind::dataCorrupted, "baseContentVersionId"},
  });
}

}  // namespace
}  // namespace vantrel::Components::Schemas
