// The JSON form of the mutation journal's entries.
#include "sync/engine/mutation.h"

#include <gtest/gtest.h>

#include "sync/foundation/decoding_error.h"

namespace vantrel {
namespace {

using Components::Schemas::CreateFolder;
using Components::Schemas::Delete;
using Components::Schemas::Edit;
using Components::Schemas::Item;

// Compares exact text, so a change in key order or spacing fails here. The first entry has no
// result and its Edit no parentId, and both keys must be missing from the text rather than written
// as null.
TEST(MutationJsonTest, WritesTheCaseKeyedBodyCompactlyInFieldOrder) {
  const Mutation entry{.key = "k1", .body = Mutation::Edit{"i1", {.baseMetadataVersion = 3, .name = "N"}}};
  EXPECT_EQ(json::encodeText(entry),
            R"({"key":"k1","body":{"edit":{"id":"i1","_1":{"baseMetadataVersion":3,"name":"N"}}},"deleted":false})");

  // With a result present, its key must fall between body and deleted.
  const Mutation folder{.key = "k2",
                        .body = Mutation::Folder{{"n1", "p1", "A"}},
                        .result = Item{.id = "n1", .parentId = "p1", .name = "A", .metadataVersion = 1}};
  EXPECT_EQ(json::encodeText(folder),
            R"({"key":"k2","body":{"folder":{"_0":{"itemId":"n1","parentId":"p1","name":"A"}}},)"
            R"("result":{"id":"n1","parentId":"p1","name":"A","kind":"folder","metadataVersion":1},"deleted":false})");
}

// Sends one body of each alternative through encode and decode, which catches a case name, switch
// label and variant position that no longer agree.
TEST(MutationJsonTest, EveryCaseReadsBackAsWritten) {
  const Delete base{.baseMetadataVersion = 7, .baseContentVersionId = "v1"};
  const Mutation::Body bodies[] = {
      Mutation::Folder{{"n1", "p1", "A"}},
      Mutation::Edit{"i1", {.baseMetadataVersion = 1, .parentId = "p2"}},
      Mutation::Delete{"i2", base},
      Mutation::Trash{"i3", {.baseMetadataVersion = 2}},
      Mutation::Restore{"i4", {.baseMetadataVersion = 3, .parentId = "p", .name = "B"}},
  };
  for (const Mutation::Body& body : bodies) {
    SCOPED_TRACE(caseName(body));
    // Index 2 is Delete, so deleted is true for that entry and false for the others; both values
    // make the round trip.
    const Mutation entry{.key = "k", .body = body, .deleted = body.index() == 2};
    EXPECT_EQ(json::decode<Mutation>(json::encodeText(entry)), entry);
  }
  // The array follows the variant's order: element 0 is the folder, which names no item, and
  // element 3 is the trash of "i3".
  EXPECT_EQ(itemID(bodies[0]), std::nullopt);
  EXPECT_EQ(itemID(bodies[3]), "i3");
}

// Each row is a text with the outcome expected of it: either it reads, or it fails with the given
// kind of DecodingError.
TEST(MutationJsonTest, ReadingRules) {
  const std::string trash = R"({"trash":{"id":"i1","_1":{"baseMetadataVersion":2}}})";
  struct Row {
    const char* what;
    std::string text;
    std::optional<DecodingError::Kind> failure;  // none: reads
    // An empty description means that the error's text is not compared, only its kind.
    const char* description = "";
  };
  // In the row with two case keys the empty "edit" still counts, so the count is 2 and the error
  // is typeMismatch, raised before either payload is read. With "other" alone the count is 0 and
  // the same error results. A folder holding "_1" fails with keyNotFound, because that case looks
  // only for "_0".
  const Row rows[] = {
      {"no result", R"({"key":"k","body":)" + trash + R"(,"deleted":false})", std::nullopt},
      {"null result", R"({"key":"k","body":)" + trash + R"(,"result":null,"deleted":true})", std::nullopt},
      {"unknown keys at the top, in the body and in the case",
       R"({"key":"k","x":1,"body":{"trash":{"id":"i1","_1":{"baseMetadataVersion":2},"y":2},"z":3},"deleted":false})",
       std::nullopt},
      {"no deleted", R"({"key":"k","body":)" + trash + "}", DecodingError::Kind::keyNotFound},
      {"no key", R"({"body":)" + trash + R"(,"deleted":false})", DecodingError::Kind::keyNotFound},
      {"two case keys",
       R"({"key":"k","body":{"trash":{"id":"i1","_1":{"baseMetadataVersion":2}},"edit":{}},"deleted":false})",
       DecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one."},
      {"no case key", R"({"key":"k","body":{"other":{}},"deleted":false})", DecodingError::Kind::typeMismatch,
       "Invalid number of keys found, expected one."},
      {"a case without its payload key", R"({"key":"k","body":{"edit":{"id":"i1"}},"deleted":false})",
       DecodingError::Kind::keyNotFound},
      {"a folder without _0", R"({"key":"k","body":{"folder":{"_1":{}}},"deleted":false})",
       DecodingError::Kind::keyNotFound},
      {"an unknown key inside the service record",
       R"({"key":"k","body":{"edit":{"id":"i1","_1":{"baseMetadataVersion":2,"extra":1}}},"deleted":false})",
       DecodingError::Kind::dataCorrupted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Rows that read must use the shared trash body or one like it, since the item id is expected
    // to be "i1", and must carry no result or a null one.
    if (!row.failure) {
      const Mutation entry = json::decode<Mutation>(row.text);
      EXPECT_EQ(entry.result, std::nullopt);
      EXPECT_EQ(itemID(entry.body), "i1");
      continue;
    }
    try {
      json::decode<Mutation>(row.text);
      // Reached only when the text was read without an error; without it, a rule that stopped
      // being enforced would pass unnoticed.
      ADD_FAILURE() << "read";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), *row.failure) << error.debugDescription();
      if (*row.description) {
        EXPECT_EQ(error.debugDescription(), row.description);
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
