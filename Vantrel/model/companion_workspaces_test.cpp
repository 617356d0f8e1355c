// Sync in Finder per workspace, disk usage through the model, and the
// account data the settings views load.
#include "Vantrel/model/companion.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Vantrel/model/companion_test_support.h"
#include "Vantrel/model/finder_reveal.h"
#include "platform/fileprovider/basic_item.h"
#include "platform/fileprovider/error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel::testing {
namespace {

// The A items are placed in Design and the B item in Legal.
constexpr const char* kTrashedA = "3a000000-0000-4000-8000-000000000001";
constexpr const char* kFileA = "3a000000-0000-4000-8000-000000000002";
constexpr const char* kTrashedB = "3b000000-0000-4000-8000-000000000001";

// Keeps the signed-in account, from which the helpers derive identifiers, entries and the stored
// selection. They dereference it unchecked, so a test calls startSignedIn() before using them.
class CompanionWorkspacesTest : public CompanionTest {
 protected:
  // Hides the base's version to keep the record it returns. After freshContainer() it must be
  // called again, since the old record belongs to the deleted container.
  void startSignedIn(bool mounted = true) { account = CompanionTest::startSignedIn(mounted); }

  // The catalog lists Design first (kWorkspaceA) and Legal second (kWorkspaceB). Both references
  // point into `account` and end when it is assigned again.
  const Components::Schemas::CatalogEntry& design() const { return account->catalog().workspaces.at(0); }
  const Components::Schemas::CatalogEntry& legal() const { return account->catalog().workspaces.at(1); }
  std::string domainID() const { return accountDomain(*account).identifier; }
  fp::ItemIdentifier id(const Components::Schemas::CatalogEntry& entry, const std::string& item) const {
    return account->identifier(entry.workspace, item);
  }
  fp::ItemIdentifier folderOf(const Components::Schemas::CatalogEntry& entry) const {
    return id(entry, entry.workspace.rootId);
  }

  // Downloaded items of the account's domain: (identifier, parent, location).
  void materialize(const std::vector<std::tuple<fp::ItemIdentifier, fp::ItemIdentifier, std::filesystem::path>>& items,
                   bool folders = false) {
    std::vector<std::shared_ptr<const fp::Item>> list;
    for (const auto& [identifier, parent, location] : items) {
      std::optional<fp::ContentType> type;
      // With `folders`, only items directly below the root container become folders; trashed items
      // and files keep no type.
      if (folders && parent == fp::ItemIdentifier::rootContainer()) type = fp::ContentType::folder();
      list.push_back(std::make_shared<fp::BasicItem>(fp::BasicItem::Properties{identifier, parent, "x", type}));
      // An empty location leaves the item without a URL, which is enough for tests that evict but
      // do not measure.
      if (!location.empty()) fileProvider->items().setUserVisibleURL(domainID(), identifier, location);
    }
    fileProvider->items().setMaterializedItems(domainID(), std::move(list));
  }

  // Goes through perform(), as an action of the views does: the model is busy meanwhile, and a
  // failure ends up in status() instead of being thrown. Without `session` the current one is
  // used; a test passes another to act as an outdated view.
  QCoro::Task<> setSync(bool enabled, Components::Schemas::CatalogEntry entry, std::optional<Uuid> session = {}) {
    const Uuid sessionID = session.value_or(account->sessionID());
    return companion().perform([this, enabled, entry, sessionID](Settings settings) {
      return companion().setFinderSync(enabled, entry, sessionID, std::move(settings));
    });
  }

  bool storedIncludes(const Components::Schemas::CatalogEntry& entry) const {
    // Reads the file again, so it shows what was stored and not what the model holds.
    return FinderWorkspaceSelection::load(settings(), *account).includes(entry.workspace.id);
  }

  // The wait, walk and evict calls, as "kind item".
  std::vector<std::string> emptyingCalls() const {
    std::vector<std::string> calls;
    for (const auto& call : fileProvider->calls()) {
      if (call.kind == "wait" || call.kind == "evict" || call.kind == "enumerate") {
        // A call without a container gives the bare kind, so the walk over the downloaded items
        // reads "enumerate".
        calls.push_back(call.kind + (call.container.empty() ? "" : " " + call.container));
      }
    }
    return calls;
  }

  std::size_t catalogRequests() const { return requestsTo(fake::FakeHost::api, "GET", "/v1/me/workspaces"); }

  std::optional<AccountMount> account;
};

TEST_F(CompanionWorkspacesTest, TurningOnAWorkspaceWithoutAChoiceDoesNothing) {
  startSignedIn();
  const std::string before = companion().status();
  // Nothing is stored for Design yet, which counts as on, so setFinderSync returns before it
  // touches the status, the signals or the file.
  await(setSync(true, design()));
  EXPECT_EQ(companion().status(), before);
  EXPECT_TRUE(fileProvider->signalled().empty());
  EXPECT_FALSE(std::filesystem::exists(account->directory(settings()) / "finder-workspaces.json"));
}

TEST_F(CompanionWorkspacesTest, TurningOffWithoutARegisteredDomainStoresAtOnce) {
  // No domain is registered, so the emptying is skipped and the choice is stored directly.
  startSignedIn(false);
  await(setSync(false, design()));
  EXPECT_EQ(companion().status(), "Sync to this computer is off for Design.");
  EXPECT_FALSE(storedIncludes(design()));
  // The model must hold the new selection as well as the file, since the views read it from there.
  EXPECT_FALSE(companion().workspaceSelection()->includes(design().workspace.id));
  EXPECT_TRUE(emptyingCalls().empty());

  await(setSync(true, design()));
  EXPECT_EQ(companion().status(), "Sync to this computer is on for Design.");
  EXPECT_TRUE(storedIncludes(design()));
}

TEST_F(CompanionWorkspacesTest, TurningOffWaitsThenEvictsTrashThenTheFolderThenStores) {
  startSignedIn();
  // Two trashed items, one of each workspace, show that the walk picks by workspace; the file
  // below Design's folder shows that it gets no eviction of its own.
  materialize({{id(design(), kTrashedA), fp::ItemIdentifier::trashContainer(), {}},
               {id(legal(), kTrashedB), fp::ItemIdentifier::trashContainer(), {}},
               {id(design(), kFileA), folderOf(design()), {}},
               {folderOf(design()), fp::ItemIdentifier::rootContainer(), {}}},
              true);
  // Holding the wait stops the removal at its first step, so the state in between can be checked.
  fileProvider->holdWaits(true);
  QCoro::Task<> turning = setSync(false, design());
  ASSERT_TRUE(runUntil([&] { return !fileProvider->calls("wait").empty(); }));
  EXPECT_EQ(companion().status(), "Waiting for Design to finish syncing\u2026");
  EXPECT_TRUE(companion().busy());
  // Still on: the choice is stored only after the emptying has succeeded.
  EXPECT_TRUE(storedIncludes(design()));
  fileProvider->holdWaits(false);
  finish(turning);

  const std::string folder = folderOf(design()).rawValue();
  // The order matters as well as the content. Legal's trashed item and the file inside Design's
  // folder are absent: the first is not Design's, the second goes with its folder.
  EXPECT_EQ(emptyingCalls(), (std::vector<std::string>{"wait " + folder, "enumerate",
                                                       "evict " + id(design(), kTrashedA).rawValue(),
                                                       "evict " + folder}));
  EXPECT_FALSE(storedIncludes(design()));
  EXPECT_EQ(companion().status(), "Sync to this computer is off for Design.");
  EXPECT_EQ(fileProvider->signalled().size(), 3u);
  // Of the four items, Design's trashed item, its folder and the file in it are gone, which leaves
  // one.
  EXPECT_EQ(fileProvider->items().materializedItems(domainID()).size(), 1u);  // Legal's trashed item stays
}

// A wait that the system never ends (an item stuck in a name collision)
// gives up after its limit with the removal error, and the controls come back.
TEST_F(CompanionWorkspacesTest, AWaitThatNeverEndsFailsAfterItsLimit) {
  startSignedIn();
  fileProvider->holdWaits(true);
  QCoro::Task<> turning = setSync(false, design());
  // Both sleeps must be pending before the clock moves; one that began after the advance would
  // count from the later time and miss the limit.
  ASSERT_TRUE(runUntil([&] { return !fileProvider->calls("wait").empty() && clock->pendingSleeps() == 2; }))
      << "the poll's sleep and the wait's deadline";
  // Stops one second short of the limit, then goes exactly to it, so a limit that is too short
  // fails the test as surely as one that never fires.
  clock->advance(Companion::kSyncWaitLimit - std::chrono::seconds(1));
  settle();
  EXPECT_TRUE(companion().busy()) << "still waiting before the limit";
  clock->advance(std::chrono::seconds(1));
  finish(turning);
  EXPECT_EQ(companion().status(),
            "Couldn\u2019t remove Design from this computer. Finish syncing or close open files, then try again. "
            "Its changes were still not synced after 2 minutes.");
  EXPECT_FALSE(companion().busy());
  EXPECT_TRUE(storedIncludes(design()));
  // A timed-out wait must not go on to evict, as the folder may still hold changes that are not
  // synced.
  EXPECT_TRUE(fileProvider->calls("evict").empty());
  fileProvider->holdWaits(false);
}

TEST_F(CompanionWorkspacesTest, RemovalFailuresOtherThanMissingItemsKeepTheWorkspaceSynced) {
  const std::string removal = "Couldn\u2019t remove Design from this computer. Finish syncing or close open files, then try again. ";
  const auto busyError = std::make_exception_ptr(POSIXError(EBUSY));
  const std::string busyText = describeError(busyError).description;
  // Each row names the call that fails, its error and the final status. A missing item in the wait
  // or an eviction counts as done and the removal succeeds; a busy file or an unreachable server
  // turns into the removal error with its cause at the end.
  const struct {
    const char* kind;
    std::exception_ptr error;
    std::string status;
  } rows[] = {
      {"wait", std::make_exception_ptr(fp::Error(fp::Error::noSuchItem)), "Sync to this computer is off for Design."},
      {"evict", std::make_exception_ptr(fp::Error(fp::Error::noSuchItem)), "Sync to this computer is off for Design."},
      {"wait", busyError, removal + busyText},
      {"evict", busyError, removal + busyText},
      {"enumerate", std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable)),
       removal + describeError(std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable))).description},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + " / " + row.status);
    // A row that succeeds stores the choice as off, and the next would then return early, so each
    // row starts over.
    freshContainer();
    startSignedIn();
    // Gives the trash walk an item, so that an eviction can fail there and not only at the folder.
    materialize({{id(design(), kTrashedA), fp::ItemIdentifier::trashContainer(), {}}});
    fileProvider->setFailure(row.kind, row.error);
    await(setSync(false, design()));
    EXPECT_EQ(companion().status(), row.status);
    // The workspace must still be stored as on exactly in the rows that end with the removal
    // error.
    EXPECT_EQ(storedIncludes(design()), row.status != "Sync to this computer is off for Design.");
    EXPECT_FALSE(companion().busy());
  }
}

TEST_F(CompanionWorkspacesTest, AnOldSessionOrANewGenerationChangesNothing) {
  startSignedIn();
  // A random session matches no stored record and is refused before the entry is looked at.
  await(setSync(false, design(), Uuid::random()));
  EXPECT_EQ(companion().status(), "Sign in to Vantrel.");
  auto moved = design();
  // The session is right this time, but the entry's generation differs from the catalog's, so
  // requireMembership throws.
  moved.generation = "another-generation";
  await(setSync(false, moved));
  EXPECT_EQ(companion().status(), describeError(std::make_exception_ptr(SyncError::expiredAnchor())).description);
  EXPECT_TRUE(storedIncludes(design()));
  // Both calls were refused before the wait, so nothing was waited for, walked or evicted.
  EXPECT_TRUE(emptyingCalls().empty());
}

TEST_F(CompanionWorkspacesTest, DiskUsageGating) {
  // Unconfigured (not started): empty, no call.
  EXPECT_TRUE(await(companion().diskUsage({kWorkspaceA})).empty());
  EXPECT_TRUE(fileProvider->calls().empty());

  startSignedIn(false);
  EXPECT_TRUE(await(companion().diskUsage({kWorkspaceA})).empty());  // not mounted
  EXPECT_TRUE(fileProvider->calls().empty());

  const std::string cannotAccess = "Vantrel couldn\u2019t access this item in your file manager.";
  const auto unavailable = DiskUsageMap{{kWorkspaceA, WorkspaceDiskUsage::unavailable(cannotAccess)},
                                        {kWorkspaceB, WorkspaceDiskUsage::unavailable(cannotAccess)}};
  // Each pair breaks one condition alone: the first domain is turned off by the user, the second
  // is turned on but disconnected.
  for (const auto& [userEnabled, disconnected] : {std::pair{false, false}, std::pair{true, true}}) {
    freshContainer();
    startSignedIn();
    // An empty set gives an empty map without any call, even while mounted.
    EXPECT_TRUE(await(companion().diskUsage({})).empty());
    EXPECT_TRUE(fileProvider->calls().empty());
    fp::Domain domain = accountDomain(*account);
    domain.userEnabled = userEnabled;
    domain.isDisconnected = disconnected;
    // Registered again after the start, so the model still counts as mounted and only the lookup
    // inside diskUsage can notice the change.
    fileProvider->registerDomain(domain);
    EXPECT_EQ(await(companion().diskUsage({kWorkspaceA, kWorkspaceB})), unavailable);
  }
}

TEST_F(CompanionWorkspacesTest, DiskUsageMeasuresDownloadedFiles) {
  startSignedIn();
  const std::filesystem::path file = root_ / "downloaded";
  // The temporary stream closes at the end of this statement, so the whole file is written before
  // it is measured.
  std::ofstream(file) << std::string(20'000, 'x');
  materialize({{id(design(), kFileA), folderOf(design()), file}});
  const DiskUsageMap usage = await(companion().diskUsage({kWorkspaceA, kWorkspaceB}));
  // Compared with the allocated size and not with 20,000, because file systems hand out whole
  // blocks: with blocks of 4,096 bytes the file takes five, 20,480 bytes.
  EXPECT_EQ(usage.at(kWorkspaceA), WorkspaceDiskUsage::bytes(allocatedSize(file)));
  // A workspace with nothing downloaded reports 0 bytes, which is a measurement and not the
  // unavailable state.
  EXPECT_EQ(usage.at(kWorkspaceB), WorkspaceDiskUsage::bytes(0));

  fileProvider->setFailure("enumerate", std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable)));
  EXPECT_FALSE(await(companion().diskUsage({kWorkspaceA})).at(kWorkspaceA).isAvailable());
}

TEST_F(CompanionWorkspacesTest, ReloadRefreshesTheCatalogOnlyWhileNotMountedAndNeverWhileBusy) {
  startSignedIn(false);
  std::size_t before = catalogRequests();
  await(companion().reloadAccount());
  EXPECT_EQ(catalogRequests(), before + 1);

  // An action that sleeps for an hour on the manual clock keeps the model busy until the test
  // advances it.
  QCoro::Task<> action = companion().perform([this](Settings) -> QCoro::Task<> {
    QCoro::Task<> sleeping = clock->sleep(std::chrono::hours(1), {});
    co_await sleeping;
  });
  ASSERT_TRUE(runUntil([&] { return companion().busy(); }));
  await(companion().reloadAccount());
  // The count has not moved since the first reload: while busy, a reload sends no catalog request.
  EXPECT_EQ(catalogRequests(), before + 1);
  clock->advance(std::chrono::hours(1));
  finish(action);

  freshContainer();
  startSignedIn(true);
  before = catalogRequests();
  // The service now has a third workspace, which the model can learn of only through the stored
  // record, because a mounted model does not fetch the catalog.
  fake.state()->addWorkspace(kItem, "Atlas", "atlas", kTrashedA);
  fake.state()->setMembership(kUserID, kItem, fake::Role::editor);
  account->refresh(settings(), api(), {});  // another program refreshed the record
  await(companion().reloadAccount());
  EXPECT_EQ(catalogRequests(), before + 1);  // only that program's refresh
  // The two workspaces from the start and Atlas: the reload read the refreshed record back from
  // disk.
  EXPECT_EQ(companion().accountMount()->catalog().workspaces.size(), 3u);
}

TEST_F(CompanionWorkspacesTest, ReloadGivesWayAndReportsOnlyCurrentFailures) {
  startSignedIn(false);
  const std::optional<AccountMount> shown = companion().accountMount();

  // A failing refresh on the same session is reported; the record stays.
  fake.state()->faults.add(fake::Fault::error("GET", "/v1/me/workspaces", Components::Schemas::_Error::codePayload::forbidden));
  await(companion().reloadAccount());
  EXPECT_NE(companion().status().find("forbidden"), std::string::npos) << companion().status();
  EXPECT_EQ(companion().accountMount(), shown);

  // Cancelled while waiting: neither the result nor an error shows.
  fake.state()->faults.add(fake::Fault::error("GET", "/v1/me/workspaces", Components::Schemas::_Error::codePayload::forbidden));
  // Puts a known text in the status, so that any later report would show as a change.
  companion().report(std::make_exception_ptr(SyncError::configuration("before")));
  std::stop_source cancel;
  // The reload starts at this call and runs to its first suspension, so the stop below reaches it
  // while it is under way.
  QCoro::Task<> reloading = companion().reloadAccount(cancel.get_token());
  cancel.request_stop();
  finish(reloading);
  EXPECT_EQ(companion().status(), "before");
}

TEST_F(CompanionWorkspacesTest, ReloadLeavesTheModelAloneWhenTheStoredRecordIsGoneOrOfAnotherSession) {
  startSignedIn(true);  // mounted: no catalog refresh, only the record read back
  const std::optional<AccountMount> shown = companion().accountMount();
  companion().report(std::make_exception_ptr(SyncError::configuration("before")));

  std::filesystem::remove(settings().directory() / "account-mount.json");
  // The same catalog in a record of its own, whose session is not the one the model shows; the
  // reload must not adopt it.
  const AccountMount other(settings(), account->catalog(), std::nullopt);
  other.install(settings(), {});
  await(companion().reloadAccount());
  EXPECT_EQ(companion().accountMount(), shown);
  EXPECT_EQ(companion().status(), "before");

  // No record at all: the same.
  std::filesystem::remove(settings().directory() / "account-mount.json");
  await(companion().reloadAccount());
  EXPECT_EQ(companion().accountMount(), shown);
  EXPECT_EQ(companion().status(), "before");
}

TEST_F(CompanionWorkspacesTest, LoadersRefuseAnotherSessionWithoutARequest) {
  startSignedIn();
  // The empty method and the pattern ".*" count every request to the API host, so a loader that
  // asks the service first would be noticed whatever its path.
  const std::size_t before = fake.requests(fake::FakeHost::api, "", ".*").size();
  const Uuid stale = Uuid::random();
  // Generic because the three loaders return tasks of different types. It is false when the task
  // ends without an error or with another SyncError; an error of any other type leaves the lambda
  // and fails the test.
  const auto signInRequired = [](auto task) {
    try {
      finish(task);
    } catch (const SyncError& error) {
      return error == SyncError::signInRequired();
    }
    return false;
  };
  EXPECT_TRUE(signInRequired(companion().profile(stale)));
  EXPECT_TRUE(signInRequired(companion().profilePicture(AccountProfile{std::nullopt, std::nullopt, "a@b.test", std::nullopt}, stale)));
  EXPECT_TRUE(signInRequired(companion().workspaceArtwork(design(), stale)));
  // The count is unchanged, so the session is compared before anything is sent.
  EXPECT_EQ(fake.requests(fake::FakeHost::api, "", ".*").size(), before);
}

}  // namespace
}  // namespace vantrel::testing
