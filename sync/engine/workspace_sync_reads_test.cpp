// Item reads with the offline fallback, and Finder pages read from the index.
#include <latch>
#include <thread>

#include "sync/client/client_test_support.h"
#include "sync/client/fake_transport.h"
#include "sync/engine/engine_test_support.h"
#include "sync/engine/workspace_sync.h"

namespace vantrel::testing {
namespace {

// Checks where a read gets its answer: from the service, from the local index, or from neither.
// Each fixture starts with folders A and B under the root, so the index holds both once an engine
// has synchronised. Single items come from the service and fall back to the index only when it
// cannot be reached. A first page synchronises and then reads at an anchor, while a continued page
// carries its anchor along and reads the index alone. The tests steer this with injected failures,
// the stored membership generation, and changes made behind the engine's back.
std::vector<std::string> namesOf(const LocalPage& page) {
  std::vector<std::string> names;
  for (const Item& item : page.items) names.push_back(item.name);
  return names;
}

class ReadsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    folderA_ = addFolder(kRootA, "A");
    folderB_ = addFolder(kRootA, "B");
  }

  // Without a count the failure does not wear off, unlike a number of refusals. The pattern limits
  // it to one kind of request, so a test can cut off item reads or the change feed and leave the
  // rest working.
  void goOffline(const std::string& pattern) {
    failWith(ErrorCode::temporary_failure, "GET", pattern, std::nullopt);
  }

  Item folderA_;
  Item folderB_;
};

TEST_F(ReadsTest, ItemAsksForTheProviderViewOnlyWhenTold) {
  const WorkspaceSync sync = engine();
  EXPECT_EQ(sync.item(folderA_.id, false, {}).name, "A");
  EXPECT_EQ(sync.item(folderA_.id, true, {}).name, "A");
  const auto requests = apiRequests("GET", "/workspaces/[^/]+/items/[^/]+");
  // Both calls return the same name, so only the request targets tell the two views apart.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/workspaces/" + std::string(kWorkspaceA) + "/items/" + folderA_.id);
  EXPECT_EQ(requests[1].target, requests[0].target + "?view=provider");
}

TEST_F(ReadsTest, AnAnswerThatIsAnotherItemIsRefused) {
  // Taken as "A", "B" would stand in for "A" in Finder, and what the user
  // then does to "A" would reach "B".
  const auto transport = std::make_shared<http::FakeTransport>();
  // One answer for each read below. The second goes through the same identity check, and since a
  // wrong item is not an offline error, it is thrown on and not answered from the index.
  for (int i = 0; i < 2; ++i) transport->enqueue(200, jsonHeaders(), json::encodeText(folderB_));
  const WorkspaceSync sync = scriptedEngine(transport);
  const SyncError refusal = SyncError::invalidResponse("The service answered with another item.");
  expectSyncError([&] { sync.item(folderA_.id, false, {}); }, refusal);
  expectSyncError([&] { sync.finderItem(folderA_.id, {}); }, refusal);
}

// The fallback needs three things at once: the failure counts as offline, the stored membership
// generation is current, and the index knows the item. When one is missing, the caller gets the
// original error.
TEST_F(ReadsTest, FinderItemFallsBackToTheIndexOnlyWhenOfflineAndCurrent) {
  struct Row {
    const char* what;
    bool online;
    std::optional<std::string> generationFile;  // none: no file
    bool deletedOnService;
    const char* id;  // "A", or an id the index does not know
    std::optional<std::string> name;  // the name returned; none: the error below
    std::optional<ErrorCode> error;
  };
  const Row rows[] = {
      {"online", true, "g1", false, "A", "A renamed", std::nullopt},
      {"offline, current, in the index", false, "g1", false, "A", "A", std::nullopt},
      {"offline, not in the index", false, "g1", false, "unknown", std::nullopt, ErrorCode::temporary_failure},
      {"offline, stale membership", false, "g0", false, "A", std::nullopt, ErrorCode::temporary_failure},
      {"offline, no membership file", false, std::nullopt, false, "A", std::nullopt, ErrorCode::temporary_failure},
      {"not found on the service", true, "g1", true, "A", std::nullopt, ErrorCode::not_found},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts without local files, so neither an index nor a generation of the row before
    // can answer for it.
    removeWorkspaceFolders();
    service_.state()->faults.clear();
    const Item target = addFolder(kRootA, "A");
    const WorkspaceSync sync = engine();
    sync.synchronize({});
    // Renamed after the synchronisation, so the name gives away the source: "A renamed" can only
    // come from the service, "A" only from the index.
    service_.state()->rename(kWorkspaceA, target.id, "A renamed");
    if (row.deletedOnService) service_.state()->deletePermanently(kWorkspaceA, target.id);
    // Removed first, so that the row alone decides: "g1" is the current generation, "g0" a stale
    // one, and no value leaves the file missing.
    fs::remove(sync.directory() / "membership-generation");
    if (row.generationFile) writeGeneration(sync, *row.generationFile);
    // Comes after the synchronisation, which has to fill the index while the service can still be
    // reached.
    if (!row.online) goOffline("/workspaces/[^/]+/items/.*");
    const std::string id = std::string(row.id) == "A" ? target.id : row.id;

    if (row.name) {
      EXPECT_EQ(sync.finderItem(id, {}).name, *row.name);
    } else {
      expectServiceError([&] { sync.finderItem(id, {}); }, *row.error);
    }
    auto state = service_.state();
    // The row that deletes the item on the service has already removed it, hence the lookup before
    // the cleanup.
    if (state->findItem(kWorkspaceA, target.id)) state->deletePermanently(kWorkspaceA, target.id);
  }
}

TEST_F(ReadsTest, ContinuedPagesComeFromTheIndexAlone) {
  const WorkspaceSync sync = engine();
  for (const char* name : {"a1", "a2", "a3"}) addFolder(folderA_.id, name);
  const LocalPage first = sync.finderPage(Scope::children(folderA_.id), std::nullopt, std::nullopt, 2, {});
  ASSERT_TRUE(first.next);
  const std::size_t requestsBefore = service_.requests().size();

  // Another thread of this process holds "feed.lock" all along.
  std::latch held(1);
  std::latch done(1);
  std::thread holder([&] {
    ProcessLock(sync.directory() / "feed.lock").withLock(
        [&] {
          held.count_down();
          done.wait();
        },
        {});
  });
  held.wait();
  const LocalPage second = sync.finderPage(Scope::children(folderA_.id), std::nullopt, first.next, 2, {});
  done.count_down();
  holder.join();

  // Three children at a limit of two: two names on the first page and one on the second, which
  // therefore has no successor.
  EXPECT_EQ(namesOf(first).size() + namesOf(second).size(), 3u);
  EXPECT_FALSE(second.next);
  EXPECT_EQ(service_.requests().size(), requestsBefore);
}

// A position is bound to the scope it was issued for and to the current membership. A limit of one
// leaves both listings with a next page to misuse.
TEST_F(ReadsTest, ContinuedPagesOfAnotherScopeOrMembershipAreRefused) {
  const WorkspaceSync sync = engine();
  for (const char* name : {"a1", "a2"}) addFolder(folderA_.id, name);
  const LocalPage children = sync.finderPage(Scope::children(folderA_.id), std::nullopt, std::nullopt, 1, {});
  const LocalPage working = sync.finderPage(Scope::workingSet(), std::nullopt, std::nullopt, 1, {});
  ASSERT_TRUE(children.next && working.next);

  struct Row {
    const char* what;
    Scope requested;
    PagePosition position;
  };
  const Row rows[] = {
      {"children of another folder", Scope::children(folderB_.id), *children.next},
      {"trash against the working set", Scope::trash(), *working.next},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_THROW(sync.finderPage(row.requested, std::nullopt, row.position, 1, {}), SyncError);
  }
  // From here on the scope matches again; only the changed generation can cause the refusal.
  writeGeneration(sync, "g2");
  expectSyncError([&] { sync.finderPage(Scope::children(folderA_.id), std::nullopt, children.next, 1, {}); },
                  SyncError::invalidPage());
}

// Membership and scope are still valid here, so the refusal comes from the index: the new snapshot
// begins a new generation, and the position's anchor belongs to the old one.
TEST_F(ReadsTest, ContinuedPageOfAReplacedGenerationHasExpired) {
  const WorkspaceSync sync = engine();
  const LocalPage first = sync.finderPage(Scope::workingSet(), std::nullopt, std::nullopt, 1, {});
  ASSERT_TRUE(first.next);
  // Added before the log is compacted, so the index is behind and cannot catch up from the log;
  // that forces the snapshot.
  addFolder(kRootA, "C");
  service_.state()->compactChangeLog(kWorkspaceA);
  sync.synchronize({});  // a new snapshot
  expectSyncError([&] { sync.finderPage(Scope::workingSet(), std::nullopt, first.next, 1, {}); },
                  SyncError::expiredAnchor());
}

// A first page synchronises even when an anchor was captured, then reads at the captured one if
// both share a generation. The index knows C by then, but the page still describes the moment
// before it.
TEST_F(ReadsTest, FirstPageReadsAtTheCapturedAnchorOfTheSameGeneration) {
  const WorkspaceSync sync = engine();
  const Anchor captured = sync.finderAnchor({});
  addFolder(kRootA, "C");

  const LocalPage atCaptured = sync.finderPage(Scope::children(kRootA), captured, std::nullopt, 10, {});
  EXPECT_THAT(namesOf(atCaptured), ::testing::UnorderedElementsAre("A", "B"));

  // A generation the index does not have. The captured anchor is dropped for the fresh one, and
  // the page lists A, B and C.
  const Anchor older{"00000000-0000-4000-8000-000000000000", 0};
  const LocalPage atFresh = sync.finderPage(Scope::children(kRootA), older, std::nullopt, 10, {});
  EXPECT_EQ(namesOf(atFresh).size(), 3u);
}

TEST_F(ReadsTest, FirstPageOfflineReadsAtTheStoredAnchor) {
  const WorkspaceSync sync = engine();
  sync.synchronize({});
  addFolder(kRootA, "C");
  // Only the change feed fails. The page is read at the anchor of the last synchronisation, so it
  // has A and B but not C, and no error is raised.
  goOffline("/workspaces/[^/]+/changes");
  EXPECT_EQ(sync.finderPage(Scope::children(kRootA), std::nullopt, std::nullopt, 10, {}).items.size(), 2u);
}

}  // namespace
}  // namespace vantrel::testing
