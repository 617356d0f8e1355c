// The mutation journal: intent lock files, journal rows, the replay of a
// journaled request, the exclusion of identical requests, and the
// forbidden-aware write.
#include <thread>

#include "platform/base/uuid.h"
#include "sync/engine/engine_test_support.h"
#include "sync/engine/workspace_sync.h"
#include "sync/foundation/identifiers.h"

namespace vantrel::testing {
namespace {

// Runs the engine against the fake service and compares two records: the rows left in the mutation
// journal and the requests the service received. The tests go from the building blocks, lock file
// paths and stored rows, to makeFolder and deleteItem, where a repetition must find the row of the
// first call by its intent. SendWritableTest adds a folder to the same fixture and calls
// sendWritable directly, so no journal row takes part there. Faults are set on the service's state
// before the call they should hit.
class JournalTest : public EngineTest {
 protected:
  // Attempts the service dropped are in this list too: the replay test counts three lost ones and
  // a fourth.
  std::vector<loopback::RecordedRequest> createFolderRequests() const {
    return apiRequests("POST", "/workspaces/[^/]+/folders");
  }
  // Must name the same parts in the same order as makeFolder does, or the lookup finds no row.
  // makeFolder hashes the checked name, so pass a name that checkedName leaves as it is.
  static std::string folderKey(const std::string& intent, const std::string& name) {
    return stableIntent({"folder", intent, kRootA, name});
  }
};

TEST_F(JournalTest, LockFilesAreNamedByJournalAndKey) {
  const WorkspaceSync sync = engine();
  const std::string key(64, 'a');
  // Absent at first, because lockURL itself creates the folder when it builds a path.
  EXPECT_FALSE(fs::exists(sync.directory() / "Locks"));
  EXPECT_EQ(sync.lockURL(JournalTable::transfer, key), sync.directory() / "Locks" / ("transfer-" + key + ".lock"));
  EXPECT_TRUE(fs::is_directory(sync.directory() / "Locks"));
  // One key gives a different file in each journal, so a mutation and a transfer with equal keys
  // do not wait for each other.
  EXPECT_EQ(sync.lockURL(JournalTable::mutation, key), sync.directory() / "Locks" / ("mutation-" + key + ".lock"));
}

TEST_F(JournalTest, EntriesAreStoredPerIntentAndReplaced) {
  const WorkspaceSync sync = engine();
  // An intent without a row reads as no entry, not as an error.
  EXPECT_EQ(sync.journalEntry<Mutation>("i1"), std::nullopt);
  Mutation entry{.key = "k1", .body = Mutation::Trash{"x", {.baseMetadataVersion = 1}}};
  sync.storeJournalEntry(entry, "i1");
  // The change makes the two stored versions differ, so the read below shows that the second store
  // replaced the row.
  entry.deleted = true;
  sync.storeJournalEntry(entry, "i1");
  EXPECT_EQ(sync.journalEntry<Mutation>("i1"), entry);
  EXPECT_EQ(sync.journalEntry<Mutation>("i2"), std::nullopt);
}

TEST_F(JournalTest, EntryIsStoredBeforeTheSendAndReplayedAfterAFailure) {
  const WorkspaceSync sync = engine();
  // The fault stays until it is cleared below, so all attempts of this call are lost and
  // makeFolder throws.
  fail(fake::FaultKind::dropBeforeHandling, "POST", "/workspaces/[^/]+/folders", 1, std::nullopt);
  EXPECT_THROW(sync.makeFolder("request-1", kRootA, "Plans", {}), URLError);

  // The row outlives the throw because sendJournaled stores it before it sends.
  const auto journaled = sync.journalEntry<Mutation>(folderKey("request-1", "Plans"));
  ASSERT_TRUE(journaled);
  EXPECT_TRUE(Uuid::parse(journaled->key));
  EXPECT_EQ(journaled->key, Uuid::parse(journaled->key)->wire());  // lower case
  // A send that throws does not get as far as recordOutcome. The missing result is what makes the
  // repetition send instead of only reading the item.
  EXPECT_EQ(journaled->result, std::nullopt);
  const auto& body = std::get<Mutation::Folder>(journaled->body).request;
  EXPECT_EQ(body.name, "Plans");
  EXPECT_EQ(body.parentId, kRootA);

  service_.state()->faults.clear();
  // Equal arguments give the equal intent key, which leads to the stored entry.
  const Item created = sync.makeFolder("request-1", kRootA, "Plans", {});
  EXPECT_EQ(created.id, body.itemId);  // the journaled body, not a new one with a new id
  const auto requests = createFolderRequests();
  ASSERT_EQ(requests.size(), 4u);  // three attempts lost, then the replay
  // The service can tell a repetition only by its key, so the lost attempts and the replay must
  // agree in key and body.
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Idempotency-Key"), journaled->key);
    EXPECT_EQ(request.body, requests.front().body);
  }
  EXPECT_EQ(sync.journalEntry<Mutation>(folderKey("request-1", "Plans"))->result->id, created.id);
}

TEST_F(JournalTest, RecordedOutcomesAreNotSentAgain) {
  const WorkspaceSync sync = engine();
  const Item created = sync.makeFolder("request-1", kRootA, "Plans", {});
  // Counted after the first call, so that only reads of the repetition add to it.
  const std::size_t reads = apiRequests("GET", "/workspaces/[^/]+/items/[^/]+").size();
  // With a result in the row makeFolder skips the send and goes straight to reading the item.
  EXPECT_EQ(sync.makeFolder("request-1", kRootA, "Plans", {}).id, created.id);
  EXPECT_EQ(createFolderRequests().size(), 1u);
  EXPECT_EQ(apiRequests("GET", "/workspaces/[^/]+/items/[^/]+").size(), reads + 1);  // re-read

  sync.deleteItem(created.id, created.metadataVersion, std::nullopt, {});
  const std::size_t requests = service_.requests().size();
  // deleteItem has no item to return, so it ends as soon as it sees the deleted mark.
  sync.deleteItem(created.id, created.metadataVersion, std::nullopt, {});
  EXPECT_EQ(service_.requests().size(), requests);  // neither sent nor read
}

// The other program of IdenticalRequestsRunOnceAcrossThreadsAndProcesses.
TEST(JournalChild, DISABLED_MakesTheFolderWhenTheGateOpens) {
  const ChildJob job = childJob();
  const AttachedEngine attached(job);
  // The engine is attached before the wait, so start-up time does not delay this caller once the
  // gate opens.
  Gate::waitIn(job);
  // A failure here reaches the parent test only through this program's exit code.
  EXPECT_EQ(attached.engine().makeFolder("request-1", kRootA, "Plans", {}).name, "Plans");
}

TEST_F(JournalTest, IdenticalRequestsRunOnceAcrossThreadsAndProcesses) {
  const WorkspaceSync sync = engine();
  // Each creation takes a while on the service, so the callers overlap.
  fake::Fault slow = fake::Fault::of(fake::FaultKind::delay, "POST", "/v1/workspaces/[^/]+/folders");
  slow.delay = std::chrono::milliseconds(300);
  slow.times = std::nullopt;
  service_.state()->faults.add(slow);

  Gate gate;
  // Started while the gate is still closed. The child, the extra thread and this thread then make
  // the same request.
  const pid_t child = startChildTest("JournalChild.DISABLED_MakesTheFolderWhenTheGateOpens", attachment(gate.job()));
  gate.open();
  std::optional<Item> first;
  std::optional<Item> second;
  std::thread other([&] { first = sync.makeFolder("request-1", kRootA, "Plans", {}); });
  second = sync.makeFolder("request-1", kRootA, "Plans", {});
  // Joined before first is read, since the other thread writes it.
  other.join();

  // The child has ended by now, so a request it sent would be in the counts below.
  EXPECT_EQ(exitCodeOf(child), 0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, second->id);
  // Whoever gets the intent lock first sends and records the result. The other two find that
  // result under the lock.
  EXPECT_EQ(createFolderRequests().size(), 1u);
  EXPECT_EQ(effects("createFolder"), (fake::EffectCounts{.carriedOut = 1}));
}

class SendWritableTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    target_ = addFolder(kRootA, "Plans");
  }

  // editItem of the target under `key` through sendWritable.
  Item send(const WorkspaceSync& sync, std::int64_t base, const std::string& key = "key-1") {
    // The edit carries a base version but no name or parent, so a success leaves the folder's name
    // alone.
    const SyncAPI client = api();
    return sync.sendWritable(
        [&] { return client.editItem(kWorkspaceA, target_.id, key, {.baseMetadataVersion = base}, {}); }, {});
  }

  Item target_;
};

TEST_F(SendWritableTest, ForbiddenRefusalsAreToldApartByMembership) {
  struct Row {
    const char* what;
    std::function<void(fake::FakeState&)> arrange;
    std::function<void(const std::exception_ptr&)> check;
  };
  // Builds a check that the service's refusal came through with its own status. Other exceptions
  // become a test failure instead of leaving the test.
  const auto forbidden = [](int status) {
    return [status](const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (const SyncError& syncError) {
        EXPECT_TRUE(syncError == SyncError::api(status, SyncError::ServiceCode::forbidden, "Sync failed (forbidden)."))
            << syncError.description();
      } catch (...) {
        ADD_FAILURE() << describeError(error).description;
      }
    };
  };
  // The rows follow refuseWrite: workspace found in the identity, workspace missing, and no
  // identity to look in.
  const Row rows[] = {
      {"a reader who is still a member",
       [](fake::FakeState& state) { state.setMembership(kUserID, kWorkspaceA, fake::Role::reader); },
       [](const std::exception_ptr& error) {
         // This is the error of writeNoPermission, which takes the place of the service's refusal.
         EXPECT_EQ(domainAndCode(error), std::make_pair(std::string(kCocoaErrorDomain), std::int64_t{513}));
         EXPECT_TRUE(describeError(error).userInfo.empty());
       }},
      {"a user who is no longer a member",
       [](fake::FakeState& state) { state.removeMembership(kUserID, kWorkspaceA); }, forbidden(403)},
      {"a forbidden refusal with another status, not a member",
       [](fake::FakeState& state) {
         // The forbidden code decides, not the status: a 400 is handled like a 403 and keeps its
         // 400.
         state.removeMembership(kUserID, kWorkspaceA);
         state.faults.add(fake::Fault::error("PATCH", "/v1/.*", ErrorCode::forbidden, 400));
       },
       forbidden(400)},
      {"the identity request fails",
       [](fake::FakeState& state) {
         // With an answer this reader would get the no-permission error. The failed lookup's own
         // error comes out instead.
         state.setMembership(kUserID, kWorkspaceA, fake::Role::reader);
         state.faults.add(fake::Fault::error("GET", "/v1/me", ErrorCode::invalid_request));
       },
       [](const std::exception_ptr& error) {
         EXPECT_EQ(domainAndCode(error), std::make_pair(std::string(kSyncErrorDomain), std::int64_t{1}));
         EXPECT_EQ(describeError(error).description, "Sync failed (invalid_request).");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const WorkspaceSync sync = engine();
    {
      auto state = service_.state();
      // The rows share one service, so the faults and membership of the row before are undone
      // first.
      state->faults.clear();
      state->setMembership(kUserID, kWorkspaceA, fake::Role::editor);
      row.arrange(*state);
    }
    row.check(thrownBy([&] { send(sync, target_.metadataVersion); }));
  }
}

TEST_F(SendWritableTest, TemporaryFailuresAreRetriedAndOtherRefusalsPassUnchanged) {
  const WorkspaceSync sync = engine();
  failWith(ErrorCode::temporary_failure, "PATCH", "/workspaces/.*", 2);
  // Two failures and one success make the three PATCH requests counted below.
  EXPECT_EQ(send(sync, target_.metadataVersion).name, "Plans");
  EXPECT_EQ(apiRequests("PATCH", "/workspaces/.*").size(), 3u);

  service_.state()->rename(kWorkspaceA, target_.id, "Moved on");
  // The rename moved the item past the version held in target_. A new key keeps this from being a
  // repetition of the edit above.
  const auto stale = errorOf<SyncError>([&] { send(sync, target_.metadataVersion, "key-2"); });
  ASSERT_TRUE(stale);
  EXPECT_TRUE(*stale == SyncError::api(409, SyncError::ServiceCode::stale_base, "Sync failed (stale_base)."));
  // The identity is asked for only after a forbidden refusal, and stale_base is not one.
  EXPECT_TRUE(apiRequests("GET", "/me").empty());
}

}  // namespace
}  // namespace vantrel::testing
