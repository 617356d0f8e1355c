/*
 * Checks how a size is cut into parts, when an item read back counts as the result of an upload,
 * and which JSON a pending upload is stored as. The matching and first JSON tests start from one
 * replacement entry; the published item agrees with it in id and size. The refusal rows spoil that
 * item one field at a time, so a failed row names the field that was ignored. Decoding is tested
 * apart, from handwritten JSON, because encoded text would not hold nulls or unknown keys.
 */
#include "sync/engine/pending_upload.h"

#include <gtest/gtest.h>

#include "sync/foundation/decoding_error.h"

namespace vantrel {
namespace {

namespace Schemas = Components::Schemas;
using Schemas::Item;

constexpr std::int64_t MiB = 1024 * 1024;

PendingUpload replacementEntry() {
  PendingUpload entry;
  entry.request = {.target = Schemas::Replacement{.itemId = "file-1", .baseContentVersionId = "base-version"},
                   .size = 10,
                   .sha256 = "ab"};
  entry.originalParent = "parent-1";
  entry.originalName = "report.pdf";
  entry.snapshot = "key -- report.pdf";
  entry.initiateKey = "i-key";
  entry.finalizeKey = "f-key";
  return entry;
}

Item publishedFile() {
  return Item{.id = "file-1", .parentId = "parent-1", .name = "report.pdf", .kind = Item::kindPayload::file,
              .metadataVersion = 4, .contentVersionId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", .size = 10};
}

TEST(PartLayoutTest, CutsSizesIntoEightMebibyteParts) {
  struct Row {
    std::int64_t size;
    std::int64_t count;
    std::int64_t lastLength;
  };
  // The sizes sit on and just beside the part boundary. For 20 MiB the count is 3: part 3 starts
  // at 2 * 8 = 16 MiB and holds the remaining 4 MiB.
  const Row rows[] = {{0, 0, 0},           {1, 1, 1},           {8 * MiB, 1, 8 * MiB},
                      {8 * MiB + 1, 2, 1}, {16 * MiB, 2, 8 * MiB}, {20 * MiB, 3, 4 * MiB}};
  for (const auto& row : rows) {
    EXPECT_EQ(PartLayout::partCount(row.size), row.count) << row.size;
    // An empty file has no parts, so there is no last part number to ask a length or offset for.
    if (row.count == 0) continue;
    EXPECT_EQ(PartLayout::length(row.size, row.count), row.lastLength) << row.size;
    EXPECT_EQ(PartLayout::offset(row.count), (row.count - 1) * 8 * MiB);
    for (std::int64_t n = 1; n < row.count; ++n) EXPECT_EQ(PartLayout::length(row.size, n), 8 * MiB);
  }
}

TEST(PendingUploadTest, MatchesOnlyThePublishedResultOfItsRequest) {
  const PendingUpload replacement = replacementEntry();
  PendingUpload newFile = replacementEntry();
  // Only the target differs from the replacement, so both kinds of upload can be held against the
  // same items.
  newFile.request.target = Schemas::NewFile{.itemId = "file-1", .parentId = "parent-1", .name = "report.pdf"};

  EXPECT_TRUE(replacement.matches(publishedFile()));
  Item upperCase = publishedFile();
  // Capital hex digits still make a valid content version; the check must not insist on lower
  // case.
  upperCase.contentVersionId = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  EXPECT_TRUE(replacement.matches(upperCase));
  // A replacement is recognised by the file's id, so a rename or move in the meantime does not
  // hide its result.
  Item otherNameAndParent = publishedFile();
  otherNameAndParent.name = "other";
  otherNameAndParent.parentId = "elsewhere";
  EXPECT_TRUE(replacement.matches(otherNameAndParent));

  struct Row {
    const char* name;
    void (*change)(Item&);
  };
  const Row refused[] = {
      {"a folder", [](Item& item) { item.kind = Item::kindPayload::folder; }},
      {"no size", [](Item& item) { item.size.reset(); }},
      {"another size", [](Item& item) { item.size = 11; }},
      {"no content version", [](Item& item) { item.contentVersionId.reset(); }},
      {"a version that is not a UUID", [](Item& item) { item.contentVersionId = "v2"; }},
      {"another id", [](Item& item) { item.id = "file-2"; }},
  };
  for (const auto& row : refused) {
    // A fresh copy for each row keeps one row's change from making the next row fail for the wrong
    // reason.
    Item item = publishedFile();
    row.change(item);
    EXPECT_FALSE(replacement.matches(item)) << row.name;
    EXPECT_FALSE(newFile.matches(item)) << row.name;
  }

  // Here id, kind, size and version form are all in order. The replacement is refused solely
  // because the version equals its base, meaning the content has not been replaced; a new file has
  // no base, so the same item matches it.
  Item stillOnBase = publishedFile();
  stillOnBase.contentVersionId = "1f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  PendingUpload onBase = replacementEntry();
  onBase.request.target = Schemas::Replacement{.itemId = "file-1", .baseContentVersionId = *stillOnBase.contentVersionId};
  EXPECT_FALSE(onBase.matches(stillOnBase));
  EXPECT_TRUE(newFile.matches(stillOnBase));
}

TEST(PendingUploadTest, RoundTripsThroughItsJSONForm) {
  PendingUpload entry = replacementEntry();
  // The exact text pins key names and order. Unset optionals are left out, while an empty part
  // list and a false flag are written, since decoding requires those keys.
  EXPECT_EQ(json::encodeText(entry),
            R"({"request":{"target":{"mode":"replace","itemId":"file-1","baseContentVersionId":"base-version"},)"
            R"("size":10,"sha256":"ab"},"originalParent":"parent-1","originalName":"report.pdf",)"
            R"("snapshot":"key -- report.pdf","initiateKey":"i-key","finalizeKey":"f-key",)"
            R"("completedParts":[],"conflict":false})");
  EXPECT_EQ(json::decode<PendingUpload>(json::encodeText(entry)), entry);

  // Fills what the first round trip left unset or at its default.
  entry.uploadID = "upload-1";
  entry.completedParts = {3, 1};
  entry.result = publishedFile();
  entry.conflict = true;
  EXPECT_EQ(json::decode<PendingUpload>(json::encodeText(entry)), entry);
}

TEST(PendingUploadTest, ReadsNullOptionalsAsAbsentAndRequiresEveryOtherKey) {
  const std::string base =
      R"({"request":{"target":{"mode":"create","itemId":"n","parentId":"p","name":"a"},"size":0,"sha256":"e3"},)"
      R"("originalParent":"p","originalName":"a","snapshot":"k","uploadID":null,"initiateKey":"i",)"
      R"("finalizeKey":"f","completedParts":[],"result":null,"conflict":false,"addedLater":1})";
  const PendingUpload entry = json::decode<PendingUpload>(base);
  EXPECT_FALSE(entry.uploadID);
  EXPECT_FALSE(entry.result);
  EXPECT_FALSE(entry.isReplacement());
  EXPECT_EQ(entry.targetItemID(), "n");

  // Each pass parses the base text again, so exactly one key is missing at a time.
  for (const char* key : {"conflict", "completedParts", "snapshot", "initiateKey", "request"}) {
    json::Json document = json::parse(base);
    document.erase(key);
    EXPECT_THROW(json::decode<PendingUpload>(document.dump()), DecodingError) << key;
  }
  // An unknown key beside the request is ignored, as "addedLater" shows, but one inside the
  // request is refused.
  json::Json strictRequest = json::parse(base);
  strictRequest["request"]["unknown"] = 1;
  EXPECT_THROW(json::decode<PendingUpload>(strictRequest.dump()), DecodingError);
}

}  // namespace
}  // namespace vantrel
