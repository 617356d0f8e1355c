// The engine value and the access rules of a workspace folder: the revoked
// marker, the membership generation, the revocation of a legacy location, the
// write rule and the legacy item identifiers.
#include "sync/engine/workspace_sync.h"

#include <sys/stat.h>

#include "platform/fileprovider/in_memory_manager.h"
#include "sync/account/account_mount.h"
#include "sync/account/shared_files.h"
#include "sync/engine/engine_test_support.h"
#include "sync/engine/workspace_access.h"

namespace vantrel::testing {
namespace {

using Role = Components::Schemas::Workspace::rolePayload;

class WorkspaceSyncTest : public EngineTest {};

TEST_F(WorkspaceSyncTest, RevokedMarkerRefusesRequestsUntilAllowedAgain) {
  const WorkspaceSync sync = engine();
  EXPECT_NO_THROW(sync.requireActive());
  EXPECT_NO_THROW(sync.allowAfterSignIn());  // no marker: nothing to do

  sync.markRevoked();
  // The marker is an empty file. Its presence alone carries the meaning.
  EXPECT_EQ(readText(sync.directory() / "revoked"), "");
  // The refusal is made locally but has the form of a 403 from the service, so callers can handle
  // both in the same way.
  expectSyncError([&] { sync.requireActive(); },
                  SyncError::api(403, SyncError::ServiceCode::forbidden,
                                 "This computer no longer has access to the workspace."));

  // The same engine value that refused a moment ago accepts again, so the caller need not open a
  // new one after signing in.
  sync.allowAfterSignIn();
  EXPECT_FALSE(fs::exists(sync.directory() / "revoked"));
  EXPECT_NO_THROW(sync.requireActive());
}

TEST_F(WorkspaceSyncTest, MembershipIsCurrentOnlyForTheExactGeneration) {
  // The generation is what the engine is built with, and none stands for a legacy location. The
  // file is what the folder holds under membership-generation, and none means that it does not
  // exist.
  struct Row {
    const char* what;
    std::optional<std::string> generation;
    std::optional<std::string> file;
    bool current;
  };
  // The comparison is byte for byte, with no trimming or case folding: "g1\n" does not match "g1",
  // so whoever writes the file must not end it with a newline. For an account, a missing file
  // means not current; a legacy location needs no file.
  const Row rows[] = {
      {"legacy location, no file", std::nullopt, std::nullopt, true},
      {"account, no file", "g1", std::nullopt, false},
      {"account, generation and a newline", "g1", "g1\n", false},
      {"account, another generation", "g1", "g2", false},
      {"account, other case", "g1", "G1", false},
      {"account, exact bytes", "g1", "g1", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const WorkspaceSync sync = engine(row.generation);
    const fs::path file = sync.directory() / "membership-generation";
    // A file left by the previous row would decide this one, since a row without a file writes
    // nothing. Removing a file that does not exist is no error.
    fs::remove(file);
    if (row.file) writeText(file, *row.file);
    EXPECT_EQ(sync.membershipIsCurrent(), row.current);
  }
}

TEST_F(WorkspaceSyncTest, UnreadableMembershipFileIsAnError) {
  const WorkspaceSync sync = engine();
  // A directory in the file's place makes reading fail for a reason other than absence. That must
  // throw and not return false, or a disk problem would look like a lost membership.
  fs::create_directory(sync.directory() / "membership-generation");
  EXPECT_THROW(sync.membershipIsCurrent(), POSIXError);
}

TEST_F(WorkspaceSyncTest, ConstructionForAnotherServerCreatesNothing) {
  const Mount foreign(kUserID, designWorkspace(), *Url::parse("https://api.other.test/v1"));
  // The server is compared before anything touches the disk, so not even the parent folder
  // Workspaces may appear.
  expectSyncError([&] { WorkspaceIndexes().open(settings(), foreign); },
                  SyncError::configuration("The mounted workspace does not match this build's API."));
  EXPECT_FALSE(fs::exists(directory() / "Workspaces"));
}

TEST_F(WorkspaceSyncTest, ConstructionCreatesOnlyTheFolderAndTheIndex) {
  const WorkspaceSync sync = engine();
  EXPECT_TRUE(fs::exists(sync.directory() / "workspace.sqlite"));
  // These entries belong to later operations. A revoked file made here, for instance, would have
  // requireActive refuse every request from the start.
  for (const char* file : {"feed.lock", "membership-generation", "revoked", "Locks"}) {
    EXPECT_FALSE(fs::exists(sync.directory() / file)) << file;
  }
}

TEST_F(WorkspaceSyncTest, ItsPrivateFoldersAreCreatedForTheUserAlone) {
  // Under a umask of 022, a folder created with the usual 0777 would end up as 0755, so only an
  // explicitly private mode can give the expected 0700. The umask belongs to the whole process and
  // is restored before the assertions, one of which can leave the test early.
  const mode_t before = ::umask(022);
  const WorkspaceSync sync = engine();
  // The result is not needed: the call is made because it creates the Locks folder, as stage does
  // for Pending Originals. Neither is there after construction alone.
  sync.lockURL(JournalTable::mutation, std::string(64, 'a'));
  writeText(root_ / "source.txt", "contents");
  sync.stage(root_ / "source.txt", {});
  ::umask(before);
  for (const char* folder : {"Locks", "Pending Originals"}) {
    struct stat status {};
    ASSERT_EQ(::stat((sync.directory() / folder).c_str(), &status), 0) << folder;
    EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
  }
}

class RevokeTest : public WorkspaceSyncTest {
 protected:
  const fp::Domain domain_{"tolvo-v1-staging-" + std::string(kWorkspaceA), "Design"};
  fp::InMemoryManager manager_;
};

TEST_F(RevokeTest, RefusesWhenTheStoredRecordsDoNotDescribeThisLocation) {
  struct Row {
    const char* what;
    std::function<void()> arrange;
  };
  const Row rows[] = {
      {"a sign-out is pending", [&] {
         // The first two rows save a valid mount.json as well, so the refusal can come only from
         // the extra record beside it and not from a missing mount.
         mount().save(settings());
         writeText(directory() / std::string(kSignOutMarkerFile), "");
       }},
      {"an account record exists", [&] {
         mount().save(settings());
         AccountMount(settings(), sampleCatalog(), std::nullopt).install(settings(), {});
       }},
      {"mount.json is missing", [] {}},
      {"the stored name differs", [&] {
         Mount renamed = mount();
         renamed.workspace.name = "Design 2";
         renamed.save(settings());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // All rows share one directory, so the records of the row before are cleared first. Otherwise
    // the row about a missing mount.json would find the one saved earlier.
    for (const char* file : {"mount.json", "account-mount.json", "sign-out-pending"}) fs::remove(directory() / file);
    row.arrange();
    const WorkspaceSync sync = legacyEngine();
    expectSyncError([&] { sync.revoke(domain_, manager_, {}); }, SyncError::signInRequired());
    // A refusal must come before any effect: no marker that would block the folder, and no call to
    // the provider.
    EXPECT_FALSE(fs::exists(sync.directory() / "revoked"));
    EXPECT_TRUE(manager_.calls().empty());
  }
}

TEST_F(RevokeTest, MarksTheFolderThenRemovesTheDomainKeepingDirtyFiles) {
  mount().save(settings());
  manager_.registerDomain(domain_);
  const WorkspaceSync sync = legacyEngine();
  sync.revoke(domain_, manager_, {});
  EXPECT_TRUE(fs::exists(sync.directory() / "revoked"));
  // Exactly one call is expected. The removal mode matters, because it keeps files the user
  // changed but has not yet uploaded.
  const std::vector<fp::InMemoryManager::RecordedCall> expected{
      {fp::InMemoryManager::Call::removeDomain, domain_, fp::DomainRemovalMode::preserveDirtyUserData}};
  EXPECT_EQ(manager_.calls(), expected);
  EXPECT_TRUE(fs::exists(directory() / "catalog.lock"));
}

TEST_F(RevokeTest, FailedRemovalIsThrownAndTheMarkerStays) {
  mount().save(settings());
  // The removal fails after the marker was written. In the opposite order a failed removal would
  // leave a domain that is still registered and a folder that still accepts requests; this way the
  // folder is closed whatever the provider does.
  manager_.setFailure(fp::InMemoryManager::Call::removeDomain,
                      std::make_exception_ptr(POSIXError(EIO, "removal refused")));
  const WorkspaceSync sync = legacyEngine();
  EXPECT_THROW(sync.revoke(domain_, manager_, {}), POSIXError);
  EXPECT_THROW(sync.requireActive(), SyncError);
}

TEST(WorkspaceAccessTest, WriteRule) {
  struct Row {
    Role role;
    const char* target;
    bool creatingChild;
    bool allowed;
  };
  // Readers are refused everywhere. Editors are refused in one case only, modifying the root
  // itself, while creating a child in it is allowed; on any other item they may do both.
  const Row rows[] = {
      {Role::reader, kRootA, true, false},     {Role::reader, kRootA, false, false},
      {Role::reader, kItem, true, false},      {Role::reader, kItem, false, false},
      {Role::editor, kRootA, false, false},    {Role::editor, kRootA, true, true},
      {Role::editor, kItem, false, true},      {Role::editor, kItem, true, true},
      {Role::editor, "1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", false, true},  // not the root: exact text
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.target) + (row.creatingChild ? " creating" : " modifying"));
    const auto workspace = designWorkspace(row.role);
    if (row.allowed) {
      EXPECT_NO_THROW(requireFinderWrite(workspace, row.target, row.creatingChild));
      continue;
    }
    const auto error = errorOf<CocoaError>([&] { requireFinderWrite(workspace, row.target, row.creatingChild); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 513);
    EXPECT_TRUE(error->userInfo().empty());
  }
}

// The root's id becomes the provider's root container and other ids pass through unchanged. The
// match is on exact text, so the root's id in upper case counts as an ordinary item, just as in
// the write rule.
TEST(WorkspaceAccessTest, LegacyIdentifiers) {
  EXPECT_EQ(finderIdentifier(designWorkspace(), kRootA), fp::ItemIdentifier::rootContainer());
  EXPECT_EQ(finderIdentifier(designWorkspace(), kItem), fp::ItemIdentifier(kItem));
  EXPECT_EQ(finderIdentifier(designWorkspace(), testing::upper(kRootA)), fp::ItemIdentifier(testing::upper(kRootA)));
}

}  // namespace
}  // namespace vantrel::testing
