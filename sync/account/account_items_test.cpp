// Item identifiers, workspace resolution, membership and folders of the
// account record.
#include <gtest/gtest.h>

#include "sync/account/account_mount.h"
#include "sync/account/account_test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Components::Schemas::CatalogEntry;
using Components::Schemas::WorkspaceCatalog;
using testing::kItem;
using testing::kRootA;
using testing::kRootB;
using testing::kServer;
using testing::upper;
using testing::kUserID;
using testing::kWorkspaceA;
using testing::kWorkspaceB;
using testing::sampleCatalog;

// Wraps the text as it stands, so the refusal tests can pass spellings that identifier does not
// produce.
fp::ItemIdentifier id(std::string text) { return fp::ItemIdentifier(std::move(text)); }

// Each test builds its own records from sampleCatalog, whose first entry is workspace A and second
// is workspace B. Every record built here gets its own random sessionID, which none of these tests
// depends on.
class AccountItemsTest : public testing::AccountTest {
 protected:
  // Without adoption, and adopting the legacy location of workspace B.
  AccountMount plain() const { return AccountMount(settings(), sampleCatalog(), std::nullopt); }
  // The constructor throws unless the adopted Mount has the server of settings() and the userId of
  // the catalog, so both must match here. Only the workspace id of the Mount ends up in the
  // record.
  AccountMount adoptingB() const {
    return AccountMount(settings(), sampleCatalog(),
                        Mount(kUserID, testing::workspace(kWorkspaceB, kRootB), *Url::parse(kServer)));
  }
};

// The order of the rules shows in the adopted workspace: its root still gets the "workspace-"
// form, and only its other items lose the workspace prefix. Workspace A keeps the prefixed form in
// both kinds of record.
TEST_F(AccountItemsTest, IdentifiersFollowTheFirstMatchingRule) {
  // Named copies, since each row below holds a reference to its entry and needs it to live as long
  // as the table.
  const CatalogEntry a = sampleCatalog().workspaces[0];
  const CatalogEntry b = sampleCatalog().workspaces[1];
  const struct {
    const char* what;
    AccountMount record;
    const CatalogEntry& entry;
    const char* item;
    std::string expected;
  } rows[] = {
      {"root", plain(), a, kRootA, std::string("workspace-") + kWorkspaceA},
      {"item", plain(), a, kItem, std::string(kWorkspaceA) + ":" + kItem},
      {"root of the adopted workspace", adoptingB(), b, kRootB, std::string("workspace-") + kWorkspaceB},
      {"item of the adopted workspace", adoptingB(), b, kItem, kItem},
      {"item of another workspace beside the adopted one", adoptingB(), a, kItem,
       std::string(kWorkspaceA) + ":" + kItem},
  };
  // Each row makes the round trip: the identifier is compared as text first, then resolved by the
  // same record, which must give back the whole catalog entry and the item id it started from.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fp::ItemIdentifier identifier = row.record.identifier(row.entry.workspace, row.item);
    EXPECT_EQ(identifier.rawValue(), row.expected);
    // And every identifier resolves back to its entry and item.
    const AccountMount::ResolvedItem resolved = row.record.resolve(identifier);
    EXPECT_TRUE(resolved.entry == row.entry);
    EXPECT_EQ(resolved.itemID, row.item);
  }
}

// An item must have exactly one identifier within a record, so a near miss is refused rather than
// normalised. Adoption changes which form is right: the bare kItem fails in plain() but is the
// valid form for workspace B in adoptingB(), where the prefixed form fails instead.
TEST_F(AccountItemsTest, ResolveRefusesEveryOtherSpelling) {
  const std::string a = kWorkspaceA;
  const std::string b = kWorkspaceB;
  // A well-formed lower-case UUID that the catalog does not list, so its rows fail on the lookup
  // and not on the spelling.
  const std::string unknown = "0c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const struct {
    const char* what;
    AccountMount record;
    std::string identifier;
  } rows[] = {
      {"root spelled as an item", plain(), a + ":" + kRootA},
      {"bare item without adoption", plain(), kItem},
      {"item of the adopted workspace with its prefix", adoptingB(), b + ":" + kItem},
      {"upper-case item id", plain(), a + ":" + upper(kItem)},
      {"upper-case bare item id", adoptingB(), upper(kItem)},
      {"item id not a UUID", plain(), a + ":item-1"},
      {"item id with a second colon", plain(), a + ":" + kItem + ":" + kItem},
      {"empty item id", plain(), a + ":"},
      {"unknown workspace root", plain(), "workspace-" + unknown},
      {"unknown workspace item", plain(), unknown + ":" + kItem},
      {"upper-case workspace id", plain(), upper(a) + ":" + kItem},
      {"workspace prefix alone", plain(), "workspace-"},
      {"system root container", adoptingB(), "NSFileProviderRootContainerItemIdentifier"},
      {"empty identifier", adoptingB(), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing::expectNoSuchItem([&] { row.record.resolve(id(row.identifier)); });
  }
}

// A catalog may list one workspace id twice, since the constructor checks only the userId. Lookups
// must then settle on the first entry, here generation "g1" and not the appended "g2".
TEST_F(AccountItemsTest, FirstCatalogEntryOfAWorkspaceWins) {
  WorkspaceCatalog catalog = sampleCatalog();
  CatalogEntry duplicate = catalog.workspaces[0];
  duplicate.generation = "g2";
  duplicate.slug = "copy";
  catalog.workspaces.push_back(duplicate);
  const AccountMount record(settings(), catalog, std::nullopt);

  const auto resolved = record.resolve(id(std::string("workspace-") + kWorkspaceA));
  EXPECT_EQ(resolved.entry.generation, "g1");
  EXPECT_EQ(resolved.itemID, kRootA);
  EXPECT_NO_THROW(record.requireMembership(catalog.workspaces[0]));
  // The duplicate is itself in the catalog, yet its "g2" is compared with the "g1" of the first
  // entry, so it counts as expired.
  testing::expectSyncError([&] { record.requireMembership(duplicate); }, SyncError::expiredAnchor());
}

// The item is resolved first and its workspace compared afterwards, so a valid identifier from the
// wrong workspace gives the 409 error, while one that does not resolve gives noSuchItem.
TEST_F(AccountItemsTest, ItemIDRequiresTheGivenWorkspace) {
  const AccountMount record = plain();
  const auto& workspaces = sampleCatalog().workspaces;
  const fp::ItemIdentifier inA = id(std::string(kWorkspaceA) + ":" + kItem);
  EXPECT_EQ(record.itemID(inA, workspaces[0].workspace), kItem);

  const auto error = testing::errorOf<SyncError>([&] { record.itemID(inA, workspaces[1].workspace); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kSyncErrorDomain);
  EXPECT_TRUE(*error == SyncError::api(409, SyncError::ServiceCode::invalid_move, "Cross-workspace move."));

  // Nothing is adopted in this record, so a bare item id already fails to resolve and the
  // workspace argument makes no difference.
  testing::expectNoSuchItem([&] { record.itemID(id(kItem), workspaces[0].workspace); });
}

// Name, role, slug and avatar revision can all change while the entry still counts as a member. A
// changed generation gives expiredAnchor, and a missing workspace gives noSuchItem.
TEST_F(AccountItemsTest, MembershipComparesOnlyTheGeneration) {
  const AccountMount record = plain();
  CatalogEntry renamed = sampleCatalog().workspaces[0];
  renamed.workspace.name = "Renamed";
  renamed.workspace.role = Components::Schemas::Workspace::rolePayload::reader;
  renamed.slug = "renamed";
  renamed.avatarRevision = "3c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  EXPECT_NO_THROW(record.requireMembership(renamed));

  CatalogEntry regenerated = sampleCatalog().workspaces[0];
  regenerated.generation = "g2";
  testing::expectSyncError([&] { record.requireMembership(regenerated); }, SyncError::expiredAnchor());

  // This entry borrows the root id of workspace A under an unlisted workspace id, which shows that
  // membership is looked up by workspace id and not by root.
  const CatalogEntry gone = testing::entry(testing::workspace("0c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", kRootA));
  testing::expectNoSuchItem([&] { record.requireMembership(gone); });
}

TEST_F(AccountItemsTest, AccountFolderAndWorkspaceMounts) {
  const AccountMount record = plain();
  const fs::path folder = record.directory(settings());
  // The folder name is the hex SHA-256 of a compact JSON array holding the server text and the
  // userId, with slashes written as \/. Any change to that encoding, even of the escaping alone,
  // gives another hash and so another folder for the same account.
  EXPECT_EQ(folder, directory() / "Accounts" /
                        testing::sha256Hex(R"(["https:\/\/api.vantrel.test\/v1","5b1f3c2a-9d4e-4f60-8a7b-1c2d3e4f5a6b"])"));
  // Asking for the path must not create the folder.
  EXPECT_FALSE(fs::exists(folder));

  const Mount mount = record.workspaceMount(sampleCatalog().workspaces[1].workspace);
  EXPECT_TRUE(mount == Mount(kUserID, sampleCatalog().workspaces[1].workspace, settings().server()));
}

}  // namespace
}  // namespace vantrel
