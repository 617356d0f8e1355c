/*
 * Tests the Finder selection against real files in a test directory. The fixture installs an
 * account record first, because a change is refused without one, and its helpers bind the settings
 * and that account to the calls under test. The tests compare returned selections with freshly
 * loaded ones and often the file's exact text, so that an unwanted rewrite shows up as well as a
 * wrong value.
 */
#include "sync/account/finder_workspace_selection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "sync/account/account_test_support.h"
#include "sync/foundation/decoding_error.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Components::Schemas::CatalogEntry;
using testing::kWorkspaceA;
using testing::kWorkspaceB;
using testing::sampleCatalog;

class SelectionTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // The mount needs settings(), so it is built here, after the base SetUp, and is held in an
    // optional until then.
    account_.emplace(settings(), sampleCatalog(), std::nullopt);
    account_->install(settings(), {});
  }

  const AccountMount& account() const { return *account_; }
  fs::path selectionFile() const { return account_->directory(settings()) / "finder-workspaces.json"; }
  CatalogEntry entryA() const { return sampleCatalog().workspaces[0]; }
  CatalogEntry entryB() const { return sampleCatalog().workspaces[1]; }

  FinderWorkspaceSelection set(bool enabled, const CatalogEntry& entry) const {
    return FinderWorkspaceSelection::setEnabled(enabled, entry, settings(), account(), {});
  }
  FinderWorkspaceSelection load() const { return FinderWorkspaceSelection::load(settings(), account()); }

  std::optional<AccountMount> account_;
};

TEST_F(SelectionTest, WithoutAFileEveryWorkspaceIsShown) {
  // SetUp installs the account record but stores no choice, so this load takes the missing-file
  // path.
  const FinderWorkspaceSelection selection = load();
  EXPECT_TRUE(selection == FinderWorkspaceSelection());
  EXPECT_TRUE(selection.includes(kWorkspaceA));
  EXPECT_EQ(selection.revision(kWorkspaceA), std::nullopt);
  EXPECT_TRUE(selection.entries(sampleCatalog()) == sampleCatalog().workspaces);
  EXPECT_TRUE(selection.revisions(sampleCatalog().workspaces).empty());
}

TEST_F(SelectionTest, SwitchingWritesOnlyEffectiveChanges) {
  // Showing a workspace that was never hidden writes nothing.
  EXPECT_TRUE(set(true, entryA()) == FinderWorkspaceSelection());
  // Even the folder is absent: installing the account did not create it, and the call returned
  // before save could.
  EXPECT_FALSE(fs::exists(account().directory(settings())));

  const FinderWorkspaceSelection hidden = set(false, entryA());
  EXPECT_FALSE(hidden.includes(kWorkspaceA));
  EXPECT_TRUE(hidden.includes(kWorkspaceB));
  const std::optional<Uuid> hiddenRevision = hidden.revision(kWorkspaceA);
  // ASSERT stops the test here on failure, because the lines below dereference the optional.
  ASSERT_TRUE(hiddenRevision);
  EXPECT_TRUE(load() == hidden);
  EXPECT_TRUE(hidden.entries(sampleCatalog()) == std::vector<CatalogEntry>{entryB()});
  const std::string file = testing::readText(selectionFile());
  // Comparing the whole text fixes the stored form: no spaces, "enabled" before "revision", and
  // the UUID in upper case.
  EXPECT_EQ(file, R"({")" + std::string(kWorkspaceA) + R"(":{"enabled":false,"revision":")" +
                      hiddenRevision->upper() + R"("}})");
  struct stat status {};
  ASSERT_EQ(::stat(account().directory(settings()).c_str(), &status), 0);
  // The mask drops the file type and keeps the nine permission bits; 0700 leaves access to the
  // owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // Hiding it again changes nothing.
  EXPECT_TRUE(set(false, entryA()) == hidden);
  // Equal text also proves that the revision survived, since a rewrite would have drawn a new
  // random one.
  EXPECT_EQ(testing::readText(selectionFile()), file);

  // Showing it again keeps the entry with a new revision, which revisions reports.
  const FinderWorkspaceSelection shown = set(true, entryA());
  EXPECT_TRUE(shown.includes(kWorkspaceA));
  const std::optional<Uuid> shownRevision = shown.revision(kWorkspaceA);
  ASSERT_TRUE(shownRevision);
  EXPECT_NE(*shownRevision, *hiddenRevision);
  // Both workspaces are passed in, but B has no stored choice yet, so the map holds A alone.
  EXPECT_EQ(shown.revisions(sampleCatalog().workspaces), (std::map<std::string, Uuid>{{kWorkspaceA, *shownRevision}}));
  EXPECT_TRUE(load() == shown);

  // Other entries keep their revisions.
  const FinderWorkspaceSelection both = set(false, entryB());
  // Each change reads the file again before it writes, which is how A's entry gets through a
  // change to B.
  EXPECT_EQ(both.revision(kWorkspaceA), shownRevision);
  EXPECT_TRUE(load() == both);
}

TEST_F(SelectionTest, GuardsRefuseWithoutTouchingTheFile) {
  set(false, entryA());
  // A choice is stored first so that the closing comparison has real content that a wrong write
  // would alter.
  const std::string before = testing::readText(selectionFile());
  CatalogEntry regenerated = entryB();
  // The id still matches the stored catalog and only the generation differs, which must give
  // expiredAnchor and not the missing-item error that `gone` gets.
  regenerated.generation = "g2";
  const CatalogEntry gone = testing::entry(testing::workspace("0c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "r"));
  // Built from the same catalog but never installed, so its session is not the one in the stored
  // account record.
  const AccountMount otherSession(settings(), sampleCatalog(), std::nullopt);

  const auto refusedFor = [&](const AccountMount& caller, const CatalogEntry& entry) {
    // The closure runs after refusedFor has returned. It keeps its own copy of `entry` and a
    // reference to `caller`, so the mounts passed in must live until the call; both last to the
    // end of the test.
    return [&caller, entry, this] { FinderWorkspaceSelection::setEnabled(false, entry, settings(), caller, {}); };
  };
  testing::expectSyncError(refusedFor(otherSession, entryB()), SyncError::signInRequired());
  testing::expectSyncError(refusedFor(account(), regenerated), SyncError::expiredAnchor());
  testing::expectNoSuchItem(refusedFor(account(), gone));

  testing::writeText(directory() / "sign-out-pending", "");
  testing::expectSyncError(refusedFor(account(), entryB()), SyncError::signInRequired());
  // The mark has to go before the next case. A missing account record gives the same
  // signInRequired, so a leftover mark would hide whether that check works.
  fs::remove(directory() / "sign-out-pending");

  fs::remove(directory() / "account-mount.json");
  testing::expectSyncError(refusedFor(account(), entryB()), SyncError::signInRequired());

  EXPECT_EQ(testing::readText(selectionFile()), before);
}

TEST_F(SelectionTest, WorkspaceThatLeftTheCatalogKeepsItsEntry) {
  set(false, entryB());
  Components::Schemas::WorkspaceCatalog shrunk = sampleCatalog();
  // B is the second of the sample's two workspaces, so dropping the last one leaves A alone.
  shrunk.workspaces.pop_back();
  // A later sign-in of the same account whose catalog no longer lists B.
  fs::remove(directory() / "account-mount.json");
  const AccountMount later(settings(), shrunk, std::nullopt);
  later.install(settings(), {});

  // The stored choice is found through the new mount, so the folder depends neither on the session
  // nor on the catalog's content.
  const FinderWorkspaceSelection selection = FinderWorkspaceSelection::load(settings(), later);
  EXPECT_FALSE(selection.includes(kWorkspaceB));
  // B's entry in the file does not help here: membership is checked against the stored catalog
  // before the selection is read.
  testing::expectNoSuchItem([&] { FinderWorkspaceSelection::setEnabled(true, entryB(), settings(), later, {}); });
  EXPECT_TRUE(FinderWorkspaceSelection::load(settings(), later) == selection);
}

TEST_F(SelectionTest, FileFormsThatLoadAndThatFail) {
  // Only saving a choice creates this folder, and none has been saved in this test.
  fs::create_directories(account().directory(settings()));
  const std::string lower = "9e0f1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b";
  // Entry "a" has an extra member and a lower-case revision; "b" has its keys in the other order
  // and the same UUID in upper case. Neither id is a UUID, which shows that the keys are taken as
  // they come.
  testing::writeText(selectionFile(), R"({"a":{"enabled":false,"revision":")" + lower + R"(","note":"x"},)"
                                      R"("b":{"revision":"9E0F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B","enabled":true}})");
  const FinderWorkspaceSelection selection = load();
  EXPECT_FALSE(selection.includes("a"));
  EXPECT_TRUE(selection.includes("b"));
  EXPECT_EQ(selection.revision("a"), Uuid::parse(lower));
  EXPECT_EQ(selection.revision("b"), Uuid::parse(lower));

  // The rows fail at different stages of load: "{" in the parser, "[]" at the check for an object,
  // and the others while one entry is decoded.
  testing::expectDamagedFiles(
      selectionFile(),
      {
          {"not JSON", "{", DecodingError::Kind::dataCorrupted},
          {"not an object", "[]", DecodingError::Kind::typeMismatch},
          {"revision not a UUID", R"({"a":{"enabled":false,"revision":"r1"}})", DecodingError::Kind::dataCorrupted},
          {"no enabled", R"({"a":{"revision":"9e0f1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b"}})",
           DecodingError::Kind::keyNotFound},
          {"enabled as text", R"({"a":{"enabled":"false","revision":"9e0f1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b"}})",
           DecodingError::Kind::typeMismatch},
      },
      [&] { load(); },
      [&](const testing::DamagedFile& row) {
        // A file that cannot be read is never overwritten.
        testing::errorOf<DecodingError>([&] { set(false, entryA()); });
        // setEnabled loads before it saves, so the decoding error leaves the damaged text in
        // place.
        EXPECT_EQ(testing::readText(selectionFile()), row.text);
      });
}

}  // namespace
}  // namespace vantrel
