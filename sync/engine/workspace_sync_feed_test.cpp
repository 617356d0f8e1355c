// Synchronisation of the index with the fake service: snapshots, the change
// feed, their recoveries and protocol checks, the offline fallback of
// finderAnchor and the exclusion of passes across processes.
#include <unistd.h>

#include <algorithm>

#include "sync/client/client_test_support.h"
#include "sync/client/fake_transport.h"
#include "sync/engine/engine_test_support.h"
#include "sync/engine/workspace_sync.h"

namespace vantrel::testing {
namespace {

// The query of a recorded request ("" without one).
std::string queryOf(const loopback::RecordedRequest& request) {
  // The target holds path and query together: "/changes?cursor=c1" gives "cursor=c1". Without a
  // question mark the result is empty rather than an error, so a request lacking a query still
  // takes its place in a list of queries.
  const auto mark = request.target.find('?');
  return mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
}

// Keeps the order of the requests, so an index into the result is the position of a request. The
// tests rely on this to tell the first page of a pass from the later ones.
std::vector<std::string> queriesOf(const std::vector<loopback::RecordedRequest>& requests) {
  std::vector<std::string> queries;
  for (const auto& request : requests) queries.push_back(queryOf(request));
  return queries;
}

// Lets a test compare both ends of a pass: the queries the service recorded, and the state and
// children the index holds afterwards. The query lists cover the whole test, setup passes
// included, so a test that studies one pass notes the size first and reads from there.
class FeedTest : public EngineTest {
 protected:
  std::vector<std::string> changeQueries() const { return queriesOf(apiRequests("GET", "/workspaces/[^/]+/changes")); }
  std::vector<std::string> bootstrapQueries() const {
    return queriesOf(apiRequests("GET", "/workspaces/[^/]+/bootstrap"));
  }
  // The end of the service's feed at the moment of the call. Adding a folder moves it, so a test
  // that needs the position before a change must take it before making that change.
  std::string headCursor() { return service_.state()->headCursor(kWorkspaceA); }
  std::string cursorAt(std::int64_t sequence) { return service_.state()->cursorAt(sequence); }
  // The feed position of a "cursor=..." query.
  std::int64_t sequenceOf(const std::string& query) {
    // Cuts off the seven characters of "cursor=" without looking at them, so the query must be a
    // cursor query, not a "pageToken=" one. A cursor that does not parse gives -1.
    return service_.state()->parseCursor(kWorkspaceA, query.substr(std::string("cursor=").size())).value_or(-1);
  }
  // Reads the stored cursor and anchor in a read transaction of its own. The result is empty as
  // long as no snapshot has been installed, so tests dereference it only after a pass that got
  // that far.
  std::optional<IndexState> stateOf(const WorkspaceSync& sync) const {
    return sync.index().database().read([&](database::ReadTransaction& tx) { return sync.index().state(tx); });
  }
  // Asks for the first page of at most 100 children, which is more than these tests create, and
  // returns sorted ids. Expected lists must be sorted too.
  std::vector<std::string> childrenAt(const WorkspaceSync& sync, const Anchor& anchor) const {
    return idsOfItems(sync.index().page(Scope::children(kRootA), anchor, std::nullopt, 100).items);
  }
  // Sorting makes the comparison independent of the order in which the index lists items.
  static std::vector<std::string> idsOfItems(const std::vector<Item>& items) {
    std::vector<std::string> ids;
    for (const Item& item : items) ids.push_back(item.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(FeedTest, FirstPassPagesASnapshotThenFollowsTheFeedFromItsWatermark) {
  std::vector<std::string> children;
  for (const char* name : {"a", "b", "c", "d"}) children.push_back(addFolder(kRootA, name).id);
  std::sort(children.begin(), children.end());
  service_.state()->paging.snapshotPageSize = 2;  // root and four folders: three pages
  // Taken after the folders are added and before the pass. Nothing changes in between, so this is
  // also the watermark the snapshot will carry and the cursor the feed must start from.
  const std::string watermark = headCursor();
  const WorkspaceSync sync = engine();
  // A staged page of an interrupted snapshot must not reach the install.
  sync.index().database().write([&](database::WriteTransaction& tx) {
    // An id the service does not know, filed under the root: if the pass did not clear the staging
    // table first, it would be installed along with the real folders and show up in childrenAt
    // below.
    const Item staged{.id = "stale-staged", .parentId = kRootA, .name = "staged",
                      .kind = Item::kindPayload::folder, .metadataVersion = 1};
    // No watermark is given, so the row is staged and nothing is installed, just as for a snapshot
    // page that has a successor.
    sync.index().insertBootstrap({staged}, std::nullopt, tx);
  });

  const Anchor anchor = sync.finderAnchor({});

  // Five items at two per page make pages of 2, 2 and 1. The first request carries no token, the
  // other two carry the token of the page before.
  const auto bootstraps = bootstrapQueries();
  ASSERT_EQ(bootstraps.size(), 3u);
  EXPECT_EQ(bootstraps[0], "view=provider");
  EXPECT_THAT(bootstraps[1], ::testing::MatchesRegex("pageToken=[^&]+&view=provider"));
  EXPECT_THAT(bootstraps[2], ::testing::MatchesRegex("pageToken=[^&]+&view=provider"));
  // One request suffices: the feed has nothing after the watermark, so its first page has no next
  // token. That is also why the sequence stays at 0.
  EXPECT_EQ(changeQueries(), std::vector<std::string>{"cursor=" + watermark});
  EXPECT_FALSE(anchor.generation.empty());
  EXPECT_EQ(anchor.sequence, 0);
  EXPECT_EQ(childrenAt(sync, anchor), children);
  // Written at the end of synchronizeLocked, after the feed has been followed, so its presence
  // shows that the whole pass succeeded.
  EXPECT_EQ(readText(sync.directory() / "membership-generation"), "g1");

  // The next pass only reads the feed and records what changed.
  const Item added = addFolder(kRootA, "e");
  const Anchor next = sync.finderAnchor({});
  EXPECT_EQ(bootstrapQueries().size(), 3u);
  // The first pass found no changes after the watermark, so the stored cursor was still the
  // watermark when this pass began.
  EXPECT_EQ(changeQueries().back(), "cursor=" + watermark);
  // Following the feed keeps the generation and advances the sequence, here from 0 to 1 for the
  // one added folder. A new generation comes with a new snapshot.
  EXPECT_EQ(next.generation, anchor.generation);
  EXPECT_EQ(next.sequence, 1);
  children.push_back(added.id);
  std::sort(children.begin(), children.end());
  EXPECT_EQ(childrenAt(sync, next), children);
  EXPECT_EQ(stateOf(sync)->cursor, headCursor());
}

TEST_F(FeedTest, LegacyLocationNeverRecordsAGeneration) {
  // Without a membership generation there is nothing to record: synchronizeLocked tests for one
  // before it compares or writes the file.
  const WorkspaceSync sync = engine(std::nullopt);
  sync.synchronize({});
  EXPECT_FALSE(fs::exists(sync.directory() / "membership-generation"));
}

TEST_F(FeedTest, ExpiredPageTokenRestartsFromTheLastStoredCursor) {
  const WorkspaceSync sync = engine();
  sync.synchronize({});
  for (const char* name : {"a", "b", "c", "d"}) addFolder(kRootA, name);
  service_.state()->paging.changesPageSize = 1;
  // The first request of the pass carries the cursor, not a token, so the second token request is
  // the third request overall. By then two pages are applied.
  service_.state()->feedFaults = {.pageExpiredOnTokenRequest = 2};  // the third page of the pass
  const std::size_t before = changeQueries().size();

  const Anchor anchor = sync.synchronize({});

  const std::vector<std::string> all = changeQueries();
  // Drops the queries of the setup pass, so that pass[0] is the cursor request that opens the pass
  // under test.
  const std::vector<std::string> pass(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // Stops the test here if there are fewer queries, since the lines below index up to pass[3].
  ASSERT_GE(pass.size(), 4u);
  EXPECT_THAT(pass[1], ::testing::StartsWith("pageToken="));
  EXPECT_THAT(pass[2], ::testing::StartsWith("pageToken="));  // refused
  // The restart reads from the cursor stored with the second page.
  const std::int64_t base = sequenceOf(pass[0]);
  // One change per page and two pages applied put the stored cursor at base + 2. With base 5, say,
  // the restart would ask from 7, not from 5 again.
  EXPECT_EQ(pass[3], "cursor=" + cursorAt(base + 2));
  // Four folders count four times: two before the restart and two after it. A page applied twice
  // or skipped would give another number.
  EXPECT_EQ(anchor.sequence, 4);
  EXPECT_EQ(stateOf(sync)->cursor, headCursor());
}

// A refused page token may be answered by one restart from the stored cursor. These rows cover the
// two cases where followChanges rethrows instead: no page token was in use, or the restart itself
// is refused.
TEST_F(FeedTest, ExpiredPagesThatCannotBeRestartedAreThrown) {
  struct Row {
    const char* what;
    std::size_t nth;                   // first refused request of the pass
    std::optional<std::size_t> times;  // refused requests from there
    std::size_t requests;              // requests of the failed pass
    std::int64_t applied;              // pages committed by it
  };
  // The second row in full: the cursor and the first token succeed and apply two pages, the second
  // token is refused as request 3, and the cursor of the restart is refused as request 4. That
  // request is not a paging one, so the error leaves the pass.
  const Row rows[] = {
      {"the first request, made with the cursor", 1, 1, 1, 0},
      {"the page token, then the cursor of the restart", 3, 2, 4, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const WorkspaceSync sync = engine();
    sync.synchronize({});
    for (const char* name : {"a", "b", "c", "d"}) addFolder(kRootA, name);
    service_.state()->paging.changesPageSize = 1;
    const std::size_t before = changeQueries().size();
    // The workspace folder is kept between rows, so the second row does not start at sequence 0.
    // What the failed pass applied is therefore measured against this state.
    const IndexState start = *stateOf(sync);
    fake::Fault fault = fake::Fault::error("GET", "/v1/workspaces/[^/]+/changes", ErrorCode::page_expired);
    // The fault is added after the setup pass, so the count begins with the pass under test.
    fault.nth = row.nth;
    fault.times = row.times;
    service_.state()->faults.add(fault);

    expectServiceError([&] { sync.synchronize({}); }, ErrorCode::page_expired);

    EXPECT_EQ(changeQueries().size() - before, row.requests);
    EXPECT_EQ(stateOf(sync)->anchor.sequence, start.anchor.sequence + row.applied);
    service_.state()->faults.clear();
    sync.synchronize({});  // the next pass continues from the last applied page
    EXPECT_EQ(stateOf(sync)->cursor, headCursor());
  }
}

TEST_F(FeedTest, ExpiredCursorInstallsOneNewSnapshot) {
  const WorkspaceSync sync = engine();
  const Anchor old = sync.synchronize({});
  const Item added = addFolder(kRootA, "a");
  // Puts the stored cursor out of the feed's reach. The next request with it is answered with
  // cursor_expired, which synchronizeLocked turns into a new snapshot followed by a second reading
  // of the feed.
  service_.state()->compactChangeLog(kWorkspaceA);

  const Anchor fresh = sync.synchronize({});

  EXPECT_EQ(bootstrapQueries().size(), 2u);
  EXPECT_NE(fresh.generation, old.generation);
  EXPECT_EQ(childrenAt(sync, fresh), std::vector<std::string>{added.id});
  // An anchor belongs to the generation it was issued in. After the reinstall the old one can no
  // longer be paged from and is refused, rather than answered with items of the new snapshot.
  EXPECT_THROW(sync.index().page(Scope::workingSet(), old, std::nullopt, 10), SyncError);
}

TEST_F(FeedTest, SecondExpiredCursorIsThrown) {
  const WorkspaceSync sync = engine();
  sync.synchronize({});
  // Two refusals: the first leads to the new snapshot, the second meets the feed request after it.
  // That second call stands outside the try block, so its error reaches the caller and no further
  // snapshot is attempted.
  failWith(ErrorCode::cursor_expired, "GET", "/workspaces/[^/]+/changes", 2);
  expectServiceError([&] { sync.synchronize({}); }, ErrorCode::cursor_expired);
  EXPECT_EQ(bootstrapQueries().size(), 2u);  // the first pass's and exactly one more
}

TEST_F(FeedTest, ProtocolViolationsAreRefused) {
  struct Row {
    const char* what;
    // Decides whether a clean pass runs before the fault is arranged. The feed row needs it, so
    // that its changes are still unread; the snapshot rows need an index without a state, or no
    // snapshot would be requested.
    bool afterSnapshot;  // the fault hits the feed of an installed index
    std::function<void(fake::FakeState&)> arrange;
    const char* message;
  };
  const Row rows[] = {
      {"a change page repeating its token", true,
       [](fake::FakeState& state) {
         // One change per page, so that the three folders added after the snapshot give a page
         // that has a successor and a token request to answer wrongly.
         state.paging.changesPageSize = 1;
         state.feedFaults = {.repeatTokenOnTokenRequest = 1};
       },
       "The changes feed did not advance to the next page."},
      {"a snapshot page with another watermark", false,
       [](fake::FakeState& state) {
         // With one item per page, the root and the folders make at least four pages, so the
         // second page, where the fault strikes, is not the last.
         state.paging.snapshotPageSize = 1;
         state.snapshotFaults.watermarkChangeOnPage = 2;
       },
       "The workspace snapshot changed during pagination."},
      {"a snapshot page repeating its token", false,
       [](fake::FakeState& state) {
         state.paging.snapshotPageSize = 1;
         state.snapshotFaults.repeatTokenOnPage = 2;
       },
       "The workspace snapshot changed during pagination."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const char* name : {"a", "b", "c"}) addFolder(kRootA, name);
    // Discards the index of the previous row. The service keeps its folders, so the number of
    // items grows from row to row, which no expectation here depends on.
    removeWorkspaceFolders();
    const WorkspaceSync sync = engine();
    if (row.afterSnapshot) {
      sync.synchronize({});
      for (const char* name : {"d", "e", "f"}) addFolder(kRootA, name);
    }
    row.arrange(*service_.state());
    expectSyncError([&] { sync.synchronize({}); }, SyncError::invalidResponse(row.message));
    // The faults and page sizes belong to the service, which outlives the row; left in place they
    // would disturb the setup pass of the next one.
    auto state = service_.state();
    state->feedFaults = {};
    state->snapshotFaults = {};
    state->paging = {};
  }
}

TEST_F(FeedTest, AFeedWhosePageTokensRunInACircleFailsInsteadOfPagingForever) {
  // A, B, then A again: each page applies, so without a memory of the pass's
  // tokens it would page on for ever under "feed.lock".
  const auto transport = std::make_shared<http::FakeTransport>();
  transport->enqueue(200, jsonHeaders(), R"({"items":[],"watermark":"c0"})");
  transport->enqueue(200, jsonHeaders(), R"({"changes":[],"cursor":"c1","nextPageToken":"A"})");
  transport->enqueue(200, jsonHeaders(), R"({"changes":[],"cursor":"c2","nextPageToken":"B"})");
  // This answers the request made with B, and A was already sent one request earlier. The token
  // differs from the one just used, so comparing neighbours alone would let it pass.
  transport->enqueue(200, jsonHeaders(), R"({"changes":[],"cursor":"c3","nextPageToken":"A"})");
  const WorkspaceSync sync = scriptedEngine(transport);

  expectSyncError([&] { sync.synchronize({}); },
                  SyncError::invalidResponse("The changes feed did not advance to the next page."));
  // One snapshot request, then the feed asked with c0, A and B. The repeated A is not sent again.
  EXPECT_EQ(transport->sent().size(), 4u);
  // The token check runs before the page is applied, so c3 is not stored.
  EXPECT_EQ(stateOf(sync)->cursor, "c2");  // the pages before the circle closed stay applied
}

// A snapshot pass against scripted bootstrap pages; nothing of it is installed.
class ScriptedSnapshotTest : public FeedTest {
 protected:
  // The pages are answered in order, and the last one must be the one refused: as many requests as
  // pages means no earlier refusal and no retry. The index must start without a state, so callers
  // that loop remove the workspace folders first.
  void expectRefused(const std::vector<std::string>& pages, const char* message) {
    const auto transport = std::make_shared<http::FakeTransport>();
    for (const std::string& page : pages) transport->enqueue(200, jsonHeaders(), page);
    const WorkspaceSync sync = scriptedEngine(transport);
    expectSyncError([&] { sync.synchronize({}); }, SyncError::invalidResponse(message));
    EXPECT_EQ(transport->sent().size(), pages.size());
    EXPECT_FALSE(stateOf(sync));
  }
  // Joins the text as it stands, without JSON escaping, so ids and names must not contain quotes
  // or backslashes.
  static std::string folder(const std::string& id, const char* name) {
    return R"({"id":")" + id + R"(","parentId":")" + std::string(kRootA) + R"(","name":")" + name +
           R"(","kind":"folder","metadataVersion":1})";
  }
};

TEST_F(ScriptedSnapshotTest, SnapshotPageTokensRunningInACircleFailInsteadOfPagingForever) {
  // Empty pages A, B, then A again: each token differs from the one asked
  // with, so only a memory of the pass's tokens ends it.
  expectRefused({R"({"items":[],"watermark":"w","nextPageToken":"A"})",
                 R"({"items":[],"watermark":"w","nextPageToken":"B"})",
                 R"({"items":[],"watermark":"w","nextPageToken":"A"})"},
                "The workspace snapshot changed during pagination.");
}

TEST_F(ScriptedSnapshotTest, AnItemListedTwiceBySnapshotPagesIsRefusedAsAChangedSnapshot) {
  const std::string item = folder("3f6d2c1e-0000-4000-8000-000000000001", "a");
  // Same id with another name and a higher version. The higher version does not make it an update:
  // within one snapshot a second listing of an id is refused.
  const std::string moved = R"({"id":"3f6d2c1e-0000-4000-8000-000000000001","parentId":")" + std::string(kRootA) +
                            R"(","name":"b","kind":"folder","metadataVersion":2})";
  // Watermarks and tokens are in order here, so the refusal comes from storing the items. On one
  // page the pair fails inside the transaction that would have installed the snapshot; on two
  // pages the first is already staged when the second collides with it.
  const struct {
    const char* what;
    std::vector<std::string> pages;
  } rows[] = {
      {"on one page", {R"({"items":[)" + item + "," + moved + R"(],"watermark":"w"})"}},
      {"on two pages",
       {R"({"items":[)" + item + R"(],"watermark":"w","nextPageToken":"A"})",
        R"({"items":[)" + moved + R"(],"watermark":"w"})"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    removeWorkspaceFolders();
    expectRefused(row.pages, "The workspace snapshot changed during pagination.");
  }
}

// A copy of the text in workspace_sync_feed.cpp, where the constant is local to that file. The two
// must be changed together, because the tests compare the whole message.
constexpr const char* kRootMoved = "The service moved or removed the workspace's root folder.";

TEST_F(FeedTest, AChangePageThatRemovesOrMovesTheWorkspaceRootIsRefused) {
  // Recorded, it would reach Finder as the removal or move of the whole
  // workspace, which only the catalog decides.
  const std::string root = kRootA;
  // Left without its closing brace, so that a case can append a parent or a trash root before
  // closing the object. The snapshot below closes it as it is, which gives a properly placed root.
  const std::string rootItem = R"({"id":")" + root + R"(","name":"Design","kind":"folder","metadataVersion":2)";
  // The first two cases are removals, refused by the item id alone whether or not a trashed item
  // comes with them. The other two are upserts, refused for their trash root and their parent
  // respectively.
  const struct {
    const char* what;
    std::string change;
  } rows[] = {
      {"gone for good", R"({"kind":"remove","itemId":")" + root + R"(","oldParentId":")" + root + R"("})"},
      {"to the trash", R"({"kind":"remove","itemId":")" + root + R"(","oldParentId":")" + root +
                           R"(","trashedItem":)" + rootItem + R"(,"trashRootId":")" + root + R"("}})"},
      {"trashed in place", R"({"kind":"upsert","item":)" + rootItem + R"(,"trashRootId":")" + root + R"("}})"},
      {"under a parent",
       R"({"kind":"upsert","item":)" + rootItem + R"(,"parentId":"3f6d2c1e-0000-4000-8000-000000000001"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    removeWorkspaceFolders();
    const auto transport = std::make_shared<http::FakeTransport>();
    transport->enqueue(200, jsonHeaders(), R"({"items":[)" + rootItem + R"(}],"watermark":"c0"})");
    transport->enqueue(200, jsonHeaders(), R"({"changes":[)" + row.change + R"(],"cursor":"c1"})");
    const WorkspaceSync sync = scriptedEngine(transport);
    expectSyncError([&] { sync.synchronize({}); }, SyncError::invalidResponse(kRootMoved));
    // requireRootKept looks at the whole page before any of it is applied, so neither the change
    // nor the cursor c1 is recorded and the index stays at the snapshot's watermark.
    EXPECT_EQ(stateOf(sync)->cursor, "c0");
    EXPECT_TRUE(sync.index().database().read(
        [&](database::ReadTransaction& tx) { return sync.index().currentItem(root, tx); }));
  }
}

TEST_F(ScriptedSnapshotTest, ASnapshotThatFilesTheWorkspaceRootUnderAFolderOrInTheTrashIsRefused) {
  // Installed, the workspace would sit inside one of its own folders.
  const std::string root = kRootA;
  const std::string child = "3f6d2c1e-0000-4000-8000-000000000001";
  // The two ways to misplace the root that movesRoot tests for: a parent, here the root's own
  // child, and a trash root.
  for (const std::string& placing : {R"(,"parentId":")" + child + R"(")", R"(,"trashRootId":")" + root + R"(")"}) {
    SCOPED_TRACE(placing);
    removeWorkspaceFolders();
    expectRefused({R"({"items":[{"id":")" + root + R"(","name":"Design","kind":"folder","metadataVersion":1)" +
                   placing + "}," + folder(child, "a") + R"(],"watermark":"w"})"},
                  kRootMoved);
  }
}

TEST_F(FeedTest, FailureMidPassKeepsTheAppliedPages) {
  const WorkspaceSync sync = engine();
  sync.synchronize({});
  for (const char* name : {"a", "b", "c", "d"}) addFolder(kRootA, name);
  service_.state()->paging.changesPageSize = 1;
  const std::size_t before = changeQueries().size();
  fake::Fault refusal = fake::Fault::error("GET", "/v1/workspaces/[^/]+/changes", ErrorCode::invalid_request);
  // The third request asks for the third page with a token. Unlike page_expired, this error causes
  // no restart, so the pass ends with two pages applied.
  refusal.nth = 3;
  service_.state()->faults.add(refusal);

  expectServiceError([&] { sync.synchronize({}); }, ErrorCode::invalid_request);
  const std::int64_t base = sequenceOf(changeQueries()[before]);
  EXPECT_EQ(stateOf(sync)->cursor, cursorAt(base + 2));

  sync.synchronize({});
  // The failed pass made the requests at before, before + 1 and before + 2, so this is the first
  // request of the next pass. It asks from the stored cursor and does not fetch the two applied
  // pages again.
  EXPECT_EQ(changeQueries()[before + 3], "cursor=" + cursorAt(base + 2));
}

TEST_F(FeedTest, FinderAnchorFallsBackToTheStoredAnchorOnlyWhenOfflineAndCurrent) {
  struct Row {
    const char* what;
    bool synchronizedBefore;
    std::optional<std::string> generationFile;  // none: no file
    ErrorCode failure;
    std::optional<ErrorCode> thrown;  // none: the stored anchor
  };
  // finderAnchor returns the stored anchor if three things hold: the error counts as offline, the
  // membership file matches the engine's generation, and a state is stored. Each failing row
  // breaks one of them and must get the original error back.
  const Row rows[] = {
      {"offline, current, state row", true, "g1", ErrorCode::temporary_failure, std::nullopt},
      {"offline, no state row", false, "g1", ErrorCode::temporary_failure, ErrorCode::temporary_failure},
      {"offline, stale membership", true, "g0", ErrorCode::temporary_failure, ErrorCode::temporary_failure},
      {"offline, no membership file", true, std::nullopt, ErrorCode::temporary_failure,
       ErrorCode::temporary_failure},
      {"refused by the service", true, "g1", ErrorCode::forbidden, ErrorCode::forbidden},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The failure of the previous row has no limit on its repetitions and would otherwise also
    // fail the setup pass below.
    service_.state()->faults.clear();
    removeWorkspaceFolders();
    const WorkspaceSync sync = engine();
    std::optional<Anchor> stored;
    if (row.synchronizedBefore) stored = sync.synchronize({});
    // The setup pass has just written "g1" here. Removing it leaves the row in sole control of the
    // file, including the case where there is none.
    fs::remove(sync.directory() / "membership-generation");
    if (row.generationFile) writeGeneration(sync, *row.generationFile);
    // Covers both requests because the row without a state begins with a snapshot, while the
    // others begin with the feed.
    failWith(row.failure, "GET", "/workspaces/[^/]+/(changes|bootstrap)", std::nullopt);

    if (!row.thrown) {
      EXPECT_EQ(sync.finderAnchor({}), *stored);
    } else {
      expectServiceError([&] { sync.finderAnchor({}); }, *row.thrown);
    }
  }
}

TEST_F(FeedTest, FinderAnchorOfflineWithUnreadableMembershipThrowsThatError) {
  const WorkspaceSync sync = engine();
  sync.synchronize({});
  fs::remove(sync.directory() / "membership-generation");
  // A directory in place of the file makes reading it fail, which is different from a missing
  // file. That error is thrown while the offline error is being handled and reaches the caller in
  // its place.
  fs::create_directory(sync.directory() / "membership-generation");
  failWith(ErrorCode::temporary_failure, "GET", "/workspaces/[^/]+/changes", std::nullopt);
  EXPECT_THROW(sync.finderAnchor({}), POSIXError);
}

// The other program of TwoProcessesSynchroniseInTurn.
TEST(FeedChild, DISABLED_AsksForAnAnchorWhenTheGateOpens) {
  const ChildJob job = childJob();
  const AttachedEngine attached(job);
  Gate::waitIn(job);
  // The parent added one folder after its own pass, so the anchor moves from 0 to 1. A failed
  // expectation makes this program exit with a code other than 0, which the parent checks.
  EXPECT_EQ(attached.engine().finderAnchor({}).sequence, 1);
}

TEST_F(FeedTest, TwoProcessesSynchroniseInTurn) {
  const WorkspaceSync sync = engine();
  // Installs the index first, so that the child needs no snapshot and its pass consists of a
  // single feed request.
  sync.synchronize({});
  addFolder(kRootA, "a");
  const std::size_t before = changeQueries().size();

  Gate gate;
  // The child may start at any speed: it waits at the gate, which stays closed until this process
  // holds the lock.
  const pid_t child = startChildTest("FeedChild.DISABLED_AsksForAnAnchorWhenTheGateOpens", attachment(gate.job()));
  // This process holds "feed.lock" as a pass would; the other one asks for a
  // pass meanwhile, waits for the lock and sends nothing until it is free.
  ProcessLock(sync.directory() / "feed.lock").withLock(
      [&] {
        // Opened inside the lock, so the child cannot get to "feed.lock" first. The pause that
        // follows gives it time to ask for the lock while it is held.
        gate.open();
        ::usleep(300'000);
        EXPECT_EQ(changeQueries().size(), before);
      },
      {});
  EXPECT_EQ(exitCodeOf(child), 0);
  // The child's pass made exactly one request, once the lock was free.
  EXPECT_EQ(changeQueries().size(), before + 1);
  // This process continues where the other one stopped.
  EXPECT_EQ(sync.synchronize({}).sequence, 1);
  // The starting cursor is read from the shared index, not remembered from this process's first
  // pass, so it is the one the child stored. The folder is not counted again and the sequence
  // stays at 1.
  EXPECT_EQ(changeQueries().back(), "cursor=" + headCursor());
}

}  // namespace
}  // namespace vantrel::testing
