/*
 * Checks item pages and change-feed pages, with most weight on the feed, where each entry is
 * either an Upsert or a Removal and no wrapper says which. Builders give both entry types in a
 * full and a minimal form, and the tests combine them into pages. Keys and their order are checked
 * on the way out to JSON, and the chosen alternative on the way back.
 */
#include "sync/foundation/schemas_listing.h"

#include <gtest/gtest.h>

#include "sync/foundation/json_test_support.h"

namespace vantrel::Components::Schemas {
namespace {

using testing::fullItem;
using testing::keysOf;
using testing::minimalItem;
using Change = ChangePage::changesPayloadPayload;
using Keys = std::vector<std::string>;

Upsert fullUpsert() { return {Upsert::kindPayload::upsert, fullItem(), "p-0"}; }
// The kind is left to its member default, as in minimalRemoval, and must still appear in the JSON.
Upsert minimalUpsert() { return {.item = minimalItem()}; }
Removal fullRemoval() { return {Removal::kindPayload::remove, "i-1", "p-1", fullItem()}; }
Removal minimalRemoval() { return {.itemId = "i-1", .oldParentId = "p-1"}; }

TEST(ListingRecords, RoundTripFromFullAndMinimalFixtures) {
  testing::expectRoundTrip(ItemPage{{fullItem(), minimalItem()}, "w-9", "next"});
  testing::expectRoundTrip(ItemPage{.watermark = "w-9"});
  testing::expectRoundTrip(fullUpsert());
  testing::expectRoundTrip(minimalUpsert());
  testing::expectRoundTrip(fullRemoval());
  testing::expectRoundTrip(minimalRemoval());
  // The two kinds are mixed within one array, so each entry has to be matched on its own; settling
  // on one alternative for the whole list would fail.
  testing::expectRoundTrip(ChangePage{{fullUpsert(), minimalRemoval(), fullRemoval(), minimalUpsert()}, "c-2", "n"});
  testing::expectRoundTrip(ChangePage{.cursor = "c-2"});
}

TEST(ListingRecords, WriteExactlyTheirKeys) {
  // The items and the token are both left unset here, yet the list is written as [] while the
  // token key is left out.
  EXPECT_EQ(json::encodeText(ItemPage{.watermark = "w"}), R"({"items":[],"watermark":"w"})");
  EXPECT_EQ(json::encodeText(ChangePage{.cursor = "c"}), R"({"changes":[],"cursor":"c"})");
  EXPECT_EQ(keysOf(json::encode(minimalUpsert())), (Keys{"kind", "item"}));
  // Empty optionals are left out inside the nested item too, not just at the top level.
  EXPECT_EQ(keysOf(json::encode(minimalUpsert())["item"]), (Keys{"id", "name", "kind", "metadataVersion"}));
  EXPECT_EQ(keysOf(json::encode(fullUpsert())), (Keys{"kind", "item", "oldParentId"}));
  EXPECT_EQ(json::encodeText(minimalRemoval()), R"({"kind":"remove","itemId":"i-1","oldParentId":"p-1"})");
  EXPECT_EQ(keysOf(json::encode(fullRemoval())), (Keys{"kind", "itemId", "oldParentId", "trashedItem"}));
}

TEST(ListingRecords, ChangesAreBareObjectsReadBackAsTheirOwnKind) {
  const ChangePage page{{fullUpsert(), Removal{.itemId = "i-1", .oldParentId = "p-1"}}, "c", std::nullopt};
  const json::OrderedJson written = json::encode(page);
  // The kind sits directly in the entry, with no outer key around it that names the alternative.
  EXPECT_EQ(written["changes"][0]["kind"], "upsert");
  EXPECT_EQ(keysOf(written["changes"][1]), (Keys{"kind", "itemId", "oldParentId"}));

  const ChangePage back = json::decode<ChangePage>(json::encodeText(page));
  ASSERT_EQ(back.changes.size(), 2u);
  // The index follows the order of the variant: 0 is Upsert, 1 is Removal. The second entry is
  // tried as an Upsert, fails because its kind is "remove" and it has no item, and is then read as
  // a Removal.
  EXPECT_EQ(back.changes[0].index(), 0u);
  EXPECT_EQ(back.changes[1].index(), 1u);
  EXPECT_EQ(back, page);

  // Reuses the very same entries in reverse, so only their order can make the pages differ.
  const ChangePage swapped{{page.changes[1], page.changes[0]}, "c", std::nullopt};
  EXPECT_NE(swapped, page);
}

TEST(ListingRecords, RemovalNeedsItsFolderAndKind) {
  const DecodingError noFolder = testing::decodingErrorOf<Removal>(R"({"kind":"remove","itemId":"i"})");
  EXPECT_EQ(noFolder.kind(), DecodingError::Kind::keyNotFound);
  EXPECT_EQ(codingPathText(noFolder.codingPath()), "oldParentId");

  // The keys are all valid for a Removal and only the kind is wrong. Its enum has a single case,
  // so "upsert" is an unknown text, which keeps an entry from being read as the other type.
  const DecodingError wrongKind =
      testing::decodingErrorOf<Removal>(R"({"kind":"upsert","itemId":"i","oldParentId":"p"})");
  EXPECT_EQ(wrongKind.kind(), DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(codingPathText(wrongKind.codingPath()), "kind");
}

TEST(ListingRecords, AnUpsertNeverEqualsARemoval) {
  // Both values name item i-1 and folder p-1, so the overlap in content must not make them equal
  // or give them the same hash.
  const Change upsert = Upsert{.item = Item{.id = "i-1", .parentId = "p-1", .name = "n", .kind = Item::kindPayload::file}};
  const Change removal = Removal{.itemId = "i-1", .oldParentId = "p-1"};
  EXPECT_NE(upsert, removal);
  EXPECT_NE(json::hashValue(upsert), json::hashValue(removal));
  EXPECT_EQ(json::encodeText(removal), R"({"kind":"remove","itemId":"i-1","oldParentId":"p-1"})");
  EXPECT_EQ(json::rawValue(Upsert::kindPayload::upsert), "upsert");
  EXPECT_EQ(json::fromRawValue<Removal::kindPayload>("Remove"), std::nullopt);
  EXPECT_EQ(json::allCases<Removal::kindPayload>().size(), 1u);
}

}  // namespace
}  // namespace vantrel::Components::Schemas
