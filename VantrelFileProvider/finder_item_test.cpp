// The items the extension shows: their properties by role, kind and place,
// their versions, the account folders, and the decoding of base versions.
#include "VantrelFileProvider/finder_item.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/bundle/container.h"
#include "platform/fileprovider/error.h"
#include "sync/account/account_test_support.h"

namespace vantrel::testing {
namespace {

using Kind = Components::Schemas::Item::kindPayload;
using Role = Components::Schemas::Workspace::rolePayload;
using fp::ItemIdentifier;

constexpr const char* kParent = "3c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The expectations below repeat these values as text or numbers. Roots and folders get the same
// file name, so a test can tell whether an item is named by its record or by its workspace.
Components::Schemas::Item record(std::string id, std::optional<std::string> parent, Kind kind = Kind::file) {
  Components::Schemas::Item item;
  item.id = std::move(id);
  item.parentId = std::move(parent);
  item.name = "Report.pdf";
  item.kind = kind;
  item.metadataVersion = 12;
  item.contentVersionId = "9f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  item.size = 2048;
  return item;
}

// Builds records as items of an account mount or as legacy items; a null account together with no
// catalog entry makes an item legacy here.
class FinderItemTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    account = std::make_shared<const AccountMount>(settings(), sampleCatalog(), std::nullopt);
  }
  Components::Schemas::Workspace workspaceAs(Role role) {
    auto space = workspace(kWorkspaceA, kRootA);
    space.role = role;
    return space;
  }
  Components::Schemas::CatalogEntry entryOf(const Components::Schemas::Workspace& space) {
    auto made = entry(space, "gen-7");
    made.avatarRevision = "r1";
    return made;
  }
  FinderItem inAccount(Components::Schemas::Item model, Role role = Role::editor) {
    const auto space = workspaceAs(role);
    return FinderItem(std::move(model), space, account, entryOf(space));
  }
  // With `trash` set, the item takes the trash container's identifier in place of its record's id.
  FinderItem inLegacy(Components::Schemas::Item model, Role role = Role::editor, bool trash = false) {
    return FinderItem(std::move(model), workspaceAs(role), nullptr, std::nullopt, trash);
  }
  std::shared_ptr<const AccountMount> account;
};

TEST_F(FinderItemTest, CapabilitiesParentsAndUserInfoFollowRoleAndPlace) {
  // An item whose trash root is its own id is the top of a trashed tree: it shows in the trash
  // container, although its record still names kParent.
  auto trashedTop = record(kItem, kParent);
  trashedTop.trashRootId = kItem;
  // Here the trash root is the parent, so the item keeps its place below that parent and does not
  // appear in the trash container itself.
  auto belowTrashed = record(kItem, kParent);
  belowTrashed.trashRootId = kParent;
  auto blocked = record(kItem, kParent);
  blocked.publicLinkBlocked = true;
  auto unblocked = record(kItem, kParent);
  unblocked.publicLinkBlocked = false;

  struct Row {
    const char* what;
    FinderItem item;
    std::uint64_t capabilities;
    ItemIdentifier parent;
    bool canView;
    bool canShare;
  };
  const ItemIdentifier parentInA(std::string(kWorkspaceA) + ":" + kParent);
  // Capabilities are compared as raw bit sets. An editor's file has 63, the six lowest bits; a
  // trashed top has 37 = 32 + 4 + 1 and an item below it 33 = 32 + 1, so these two differ only in
  // the bit of value 4. A reader is left with 1 for files and roots alike.
  const std::vector<Row> rows = {
      {"editor's file", inAccount(record(kItem, kParent)), 63, parentInA, true, true},
      {"workspace root", inAccount(record(kRootA, std::nullopt, Kind::folder)), 3, ItemIdentifier::rootContainer(),
       true, true},
      {"trashed top", inAccount(trashedTop), 37, ItemIdentifier::trashContainer(), false, false},
      {"below a trashed top", inAccount(belowTrashed), 33, parentInA, false, false},
      {"reader's file", inAccount(record(kItem, kParent), Role::reader), 1, parentInA, true, false},
      {"reader's root", inAccount(record(kRootA, std::nullopt, Kind::folder), Role::reader), 1,
       ItemIdentifier::rootContainer(), true, false},
      {"legacy root", inLegacy(record(kRootA, std::nullopt, Kind::folder)), 3, ItemIdentifier::rootContainer(),
       false, false},
      {"legacy file", inLegacy(record(kItem, kParent)), 63, ItemIdentifier(kParent), true, true},
      {"legacy trash folder", inLegacy(folderRecord(kRootA, "Trash"), Role::editor, true), 1,
       ItemIdentifier::rootContainer(), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.item.capabilities().rawValue(), row.capabilities);
    EXPECT_EQ(row.item.parentItemIdentifier(), row.parent);
    const fp::UserInfo info = row.item.userInfo();
    EXPECT_EQ(info.at("canView"), row.canView);
    EXPECT_EQ(info.at("canShare"), row.canShare);
    EXPECT_FALSE(info.contains("publicLinkBlocked.inherited"));
    EXPECT_EQ(row.item.contentPolicy(), fp::ContentPolicy::downloadLazily);
  }
  // Of the flag's three states only true yields the key; false is treated like unset.
  EXPECT_EQ(inAccount(blocked).userInfo().at("publicLinkBlocked.inherited"), true);
  EXPECT_FALSE(inAccount(unblocked).userInfo().contains("publicLinkBlocked.inherited"));
  EXPECT_EQ(inLegacy(folderRecord(kRootA, "Trash"), Role::editor, true).itemIdentifier(),
            ItemIdentifier::trashContainer());
}

TEST_F(FinderItemTest, IdentifiersNamesAndVersions) {
  const FinderItem file = inAccount(record(kItem, kParent));
  EXPECT_EQ(file.itemIdentifier(), ItemIdentifier(std::string(kWorkspaceA) + ":" + kItem));
  EXPECT_EQ(file.filename(), "Report.pdf");
  EXPECT_EQ(file.itemVersion(), (fp::ItemVersion{bytes("9f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), bytes("12")}));
  EXPECT_EQ(file.documentSize(), 2048);

  auto rootRecord = record(kRootA, std::nullopt, Kind::folder);
  rootRecord.contentVersionId.reset();
  const FinderItem root = inAccount(rootRecord);
  EXPECT_EQ(root.itemIdentifier(), ItemIdentifier("workspace-" + std::string(kWorkspaceA)));
  EXPECT_EQ(root.filename(), "design");
  // In an account the root's metadata part joins "design", "gen-7" and the record's metadata
  // version 12 with colons, and its content part is the avatar revision. The record's own name,
  // "Report.pdf", does not enter; the legacy root below keeps that name and the plain "12".
  EXPECT_EQ(root.itemVersion(), (fp::ItemVersion{bytes("r1"), bytes("design:gen-7:12")}));
  auto newAvatar = entryOf(workspaceAs(Role::editor));
  newAvatar.avatarRevision.reset();
  EXPECT_EQ(FinderItem(rootRecord, workspaceAs(Role::editor), account, newAvatar).itemVersion()->contentVersion,
            Bytes{});

  const FinderItem legacyRoot = inLegacy(rootRecord);
  EXPECT_EQ(legacyRoot.itemIdentifier(), ItemIdentifier::rootContainer());
  EXPECT_EQ(legacyRoot.filename(), "Report.pdf");
  EXPECT_EQ(legacyRoot.itemVersion(), (fp::ItemVersion{Bytes{}, bytes("12")}));
}

TEST_F(FinderItemTest, ContentTypesAndSizes) {
  // A folder stays a folder whatever its name ends in; the extension counts only for files.
  auto folder = record(kItem, kParent, Kind::folder);
  folder.name = "slides.pdf";
  EXPECT_EQ(inAccount(folder).contentType(), fp::ContentType::folder());
  // An extension without a known type falls back to plain data, and a record without a size
  // reports none.
  auto unknown = record(kItem, kParent);
  unknown.name = "notes.zz-unknown-extension";
  unknown.size.reset();
  EXPECT_EQ(inAccount(unknown).contentType(), fp::ContentType::data());
  EXPECT_EQ(inAccount(unknown).documentSize(), std::nullopt);
  // A size of 0 is a known size and must not be taken for a missing one. The type is checked by
  // conformance, so one more specific than text/plain passes too.
  auto text = record(kItem, kParent);
  text.name = "notes.txt";
  text.size = 0;
  EXPECT_TRUE(inAccount(text).contentType()->conformsTo(fp::ContentType("text/plain")));
  EXPECT_EQ(inAccount(text).documentSize(), 0);
}

// The root is its own parent, and the trash lies below it. Both carry the user id as the metadata
// part of their version and leave the content part empty.
TEST_F(FinderItemTest, AccountFoldersCarryTheCatalogUser) {
  for (const auto& [identifier, name] : std::vector<std::pair<ItemIdentifier, std::string>>{
           {ItemIdentifier::rootContainer(), "Vantrel"}, {ItemIdentifier::trashContainer(), "Trash"}}) {
    const auto folder = accountFolder(identifier, kUserID);
    EXPECT_EQ(folder->itemIdentifier(), identifier);
    EXPECT_EQ(folder->filename(), name);
    EXPECT_EQ(folder->parentItemIdentifier(), ItemIdentifier::rootContainer());
    EXPECT_EQ(folder->contentType(), fp::ContentType::folder());
    EXPECT_EQ(folder->capabilities(), fp::Capabilities::allowsReading);
    EXPECT_EQ(folder->itemVersion(), (fp::ItemVersion{Bytes{}, bytes(kUserID)}));
  }
}

TEST(DecodeVersion, AcceptsOnlyPositiveDecimalsAndUUIDs) {
  const std::string upperUUID = "9F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  struct Row {
    std::string metadata;
    std::string content;
    std::optional<DecodedVersion> decoded;  // none: versionNoLongerAvailable
  };
  // The upper bound is that of a signed 64-bit number: 9223372036854775807 passes, one more does
  // not. A single leading plus is allowed ("+7" gives 7) but needs digits right after it. Empty
  // content decodes to no content version; a UUID comes back in the letter case given. The last
  // two rows have the forms found in workspace roots' versions, an avatar revision and a text with
  // colons, and are refused.
  const std::vector<Row> rows = {
      {"12", "", DecodedVersion{12, std::nullopt}},
      {"+7", upperUUID, DecodedVersion{7, upperUUID}},
      {"9223372036854775807", "", DecodedVersion{9223372036854775807, std::nullopt}},
      {"0", "", std::nullopt},
      {"-3", "", std::nullopt},
      {"12a", "", std::nullopt},
      {"", "", std::nullopt},
      {"+", "", std::nullopt},
      {"+-1", "", std::nullopt},
      {"9223372036854775808", "", std::nullopt},
      {"12", "r1", std::nullopt},
      {"design:g1:3", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.metadata + " / " + row.content);
    // ItemVersion takes the content first, the reverse of the order in Row.
    const fp::ItemVersion version{bytes(row.content), bytes(row.metadata)};
    if (row.decoded) {
      EXPECT_EQ(decodeVersion(version), *row.decoded);
      continue;
    }
    // ADD_FAILURE does not throw, so a wrongly accepted version is recorded and the remaining rows
    // still run. An exception other than fp::Error leaves the test.
    try {
      decodeVersion(version);
      ADD_FAILURE() << "decoded";
    } catch (const fp::Error& error) {
      EXPECT_EQ(error.code(), fp::Error::versionNoLongerAvailable);
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
