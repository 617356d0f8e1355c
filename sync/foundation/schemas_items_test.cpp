/*
 * Checks the item, workspace, catalog and identity records against their JSON form: round trips,
 * the keys written, what equality and hashing treat as the same, and how strictly nested objects
 * are read. The builders below supply one catalog entry with its optional fields set and one
 * without them, resting on the shared full and minimal items. A test that needs a variant changes
 * its own copy, so nothing carries over to the next test.
 */
#include "sync/foundation/schemas_items.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "sync/foundation/json_test_support.h"

namespace vantrel::Components::Schemas {
namespace {

using testing::fullItem;
using testing::keysOf;
using testing::minimalItem;

// Derives each text from the id, so workspaces with different ids differ in more than the id: "w1"
// gives the name "Team w1" and the root "root-w1".
Workspace workspace(const std::string& id) { return {id, "Team " + id, "root-" + id, Workspace::rolePayload::editor}; }

CatalogEntry fullEntry() { return {workspace("w1"), "team-w1", "g-7", "a-3", fullItem()}; }

// The fields not named here, avatarRevision and rootMetadata, stay empty optionals, which encoding
// must turn into missing keys.
CatalogEntry minimalEntry() {
  return {.workspace = workspace("w2"), .slug = "team-w2", .generation = "g-1"};
}

TEST(ItemRecords, RoundTripFromFullAndMinimalFixtures) {
  testing::expectRoundTrip(fullItem());
  testing::expectRoundTrip(minimalItem());
  testing::expectRoundTrip(workspace("w1"));
  testing::expectRoundTrip(Workspace{"w", "R", "r", Workspace::rolePayload::reader});
  testing::expectRoundTrip(fullEntry());
  testing::expectRoundTrip(minimalEntry());
  testing::expectRoundTrip(WorkspaceCatalog{"u-1", {fullEntry(), minimalEntry()}});
  testing::expectRoundTrip(WorkspaceCatalog{"u-1", {}});
  testing::expectRoundTrip(Identity{"u-1", {workspace("w1"), workspace("w2")}});
  testing::expectRoundTrip(Identity{"u-1", {}});
}

TEST(ItemRecords, AbsentFieldsAreLeftOutAndPresentOnesKept) {
  EXPECT_EQ(json::encodeText(minimalItem()), R"({"id":"i-2","name":"Docs","kind":"folder","metadataVersion":1})");

  Item item = minimalItem();
  // False and 0 are set values, so both must be written. A writer that dropped them as defaults
  // would still pass the minimal text above and fail only here.
  item.publicLinkBlocked = false;
  item.restoredAtVersion = 0;
  EXPECT_EQ(json::encodeText(item),
            R"({"id":"i-2","name":"Docs","kind":"folder","metadataVersion":1,"publicLinkBlocked":false,)"
            R"("restoredAtVersion":0})");
  EXPECT_NE(item, minimalItem());
  // An empty optional does not compare equal to false, so this also proves that the field came
  // back set.
  EXPECT_EQ(json::decode<Item>(json::encodeText(item)).publicLinkBlocked, false);

  EXPECT_EQ(keysOf(json::encode(minimalEntry())), (std::vector<std::string>{"workspace", "slug", "generation"}));
  const json::OrderedJson full = json::encode(fullEntry());
  EXPECT_EQ(keysOf(full["workspace"]), (std::vector<std::string>{"id", "name", "rootId", "role"}));
  // Item lists four required and six optional fields, so a count of ten means the fixture sets
  // every optional.
  EXPECT_EQ(keysOf(full["rootMetadata"]).size(), 10u);
  // An empty list is still written as [], unlike an empty optional, whose key disappears.
  EXPECT_EQ(json::encodeText(WorkspaceCatalog{"u", {}}), R"({"userId":"u","workspaces":[]})");
  EXPECT_EQ(json::encodeText(Identity{"u", {}}), R"({"userId":"u","workspaces":[]})");
}

TEST(ItemRecords, NoCombinationOfFieldsIsRefused) {
  Item folder = minimalItem();
  folder.size = 10;
  folder.contentVersionId = "cv";
  testing::expectRoundTrip(folder);
}

TEST(ItemRecords, EqualityIsCanonicalForTextAndPositionalForArrays) {
  Item composed = minimalItem();
  // The two names differ in bytes, five against six, but are canonically equivalent. Hashing must
  // fold them the same way as equality does, or a set could hold the same name twice.
  composed.name = "Caf\xC3\xA9";  // é as one code point
  Item decomposed = minimalItem();
  decomposed.name = "Cafe\xCC\x81";  // e + combining acute
  EXPECT_EQ(composed, decomposed);
  EXPECT_EQ(std::hash<Item>{}(composed), std::hash<Item>{}(decomposed));
  std::unordered_set<Item> items{composed, decomposed};
  EXPECT_EQ(items.size(), 1u);

  const WorkspaceCatalog forward{"u", {fullEntry(), minimalEntry()}};
  // Holds the same two entries in reverse order; nothing else differs.
  const WorkspaceCatalog backward{"u", {minimalEntry(), fullEntry()}};
  EXPECT_NE(forward, backward);

  Item sized = minimalItem();
  sized.size = 0;
  EXPECT_NE(sized, minimalItem());
  // Equality alone would allow these hashes to collide; the test asks for more, that a set 0
  // hashes differently from an unset size.
  EXPECT_NE(std::hash<Item>{}(sized), std::hash<Item>{}(minimalItem()));
}

TEST(ItemRecords, EnumerationTextsAreExact) {
  using Kind = Item::kindPayload;
  using Role = Workspace::rolePayload;
  EXPECT_EQ(json::fromRawValue<Kind>("folder"), Kind::folder);
  EXPECT_EQ(json::fromRawValue<Kind>("Folder"), std::nullopt);
  EXPECT_EQ(json::fromRawValue<Kind>("folder "), std::nullopt);
  EXPECT_EQ(json::allCases<Kind>(), (std::array{Kind::folder, Kind::file}));
  EXPECT_EQ(json::allCases<Role>(), (std::array{Role::reader, Role::editor}));
  EXPECT_EQ(json::rawValue(Role::editor), "editor");

  // One unknown role refuses the whole identity instead of dropping that workspace, and the path
  // gives its zero-based index.
  const DecodingError error = testing::decodingErrorOf<Identity>(
      R"({"userId":"u","workspaces":[{"id":"w","name":"n","rootId":"r","role":"owner"}]})");
  EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(codingPathText(error.codingPath()), "workspaces[0].role");
}

TEST(ItemRecords, NestedRecordsAreReadStrictly) {
  // The required keys are all present and only etag is surplus. Although rootMetadata is optional,
  // a bad one is not read as absent: it refuses the whole catalog.
  const std::string entry =
      R"({"workspace":{"id":"w","name":"n","rootId":"r","role":"reader"},"slug":"s","generation":"g",)"
      R"("rootMetadata":{"id":"r","name":"n","kind":"folder","metadataVersion":1,"etag":"x"}})";
  const DecodingError error = testing::decodingErrorOf<WorkspaceCatalog>(R"({"userId":"u","workspaces":[)" + entry + "]}");
  EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(codingPathText(error.codingPath()), "workspaces[0].rootMetadata.etag");
}

}  // namespace
}  // namespace vantrel::Components::Schemas
