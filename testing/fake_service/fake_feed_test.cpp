/*
 * Exercises a workspace's change feed and its snapshot (bootstrap) through requests to the fake.
 * Many tests note head() first, change the state directly and then read from that cursor, so that
 * they see just their own entries. A cursor starts a read, page tokens carry it on, and a page
 * without a token ends it; a snapshot's watermark is the cursor at which the feed takes over. Page
 * sizes, retention and faults must be set in the state before the request they should affect.
 */
#include <gtest/gtest.h>

#include <variant>

#include "sync/foundation/schemas_listing.h"
#include "testing/fake_service/fake_test_support.h"

namespace vantrel::fake {
namespace {

using testing::FakeServiceTest;
using testing::Sent;
using Code = ErrorCode;

class FakeFeedTest : public FakeServiceTest {
 protected:
  Sent changes(const std::string& query) { return client().get("/workspaces/w1/changes?" + query); }
  Schemas::ChangePage page(const std::string& query) { return changes(query).as<Schemas::ChangePage>(); }
  Schemas::ItemPage snapshotPage(const std::string& query) {
    return client().get("/workspaces/w1/bootstrap" + query).as<Schemas::ItemPage>();
  }

  // Reads the feed from `cursor` to its end; returns every change.
  std::vector<Schemas::ChangePage::changesPayloadPayload> readAll(const std::string& cursor) {
    // Only a page without a token ends the loop; an empty page with a token does not, since
    // entries may follow it.
    std::vector<Schemas::ChangePage::changesPayloadPayload> all;
    Schemas::ChangePage current = page("cursor=" + cursor);
    while (true) {
      all.insert(all.end(), current.changes.begin(), current.changes.end());
      if (!current.nextPageToken) return all;
      current = page("pageToken=" + *current.nextPageToken);
    }
  }

  std::string head() { return service_.state()->headCursor("w1"); }
  // Position 0 lies before the first entry, whereas head() lies after the last.
  std::string start() { return service_.state()->cursorAt(0); }
};

// Both kinds of change name an item, but in different fields; for a change that is neither,
// std::get throws.
std::string idOf(const Schemas::ChangePage::changesPayloadPayload& change) {
  if (const auto* upsert = std::get_if<Schemas::Upsert>(&change)) return upsert->item.id;
  return std::get<Schemas::Removal>(change).itemId;
}

TEST_F(FakeFeedTest, PagesTheFeedFromACursorThroughPageTokens) {
  const std::string start = head();
  {
    auto state = service_.state();
    state->paging.changesPageSize = 2;
    for (const char* id : {"a", "b", "c"}) state->addFolder("w1", "root-w1", id, id);
  }
  // Three entries in pages of two: "a" and "b" with a token, then "c" without one.
  const auto first = page("cursor=" + start);
  ASSERT_EQ(first.changes.size(), 2u);
  EXPECT_EQ(idOf(first.changes[0]), "a");
  EXPECT_EQ(std::get<Schemas::Upsert>(first.changes[1]).item.parentId, "root-w1");
  ASSERT_TRUE(first.nextPageToken);

  const auto second = page("pageToken=" + *first.nextPageToken);
  ASSERT_EQ(second.changes.size(), 1u);
  EXPECT_EQ(idOf(second.changes[0]), "c");
  EXPECT_FALSE(second.nextPageToken);
  EXPECT_EQ(second.cursor, head());
  EXPECT_NE(first.cursor, second.cursor);

  // Reading on from the last cursor finds nothing new and stays put.
  const auto idle = page("cursor=" + second.cursor);
  EXPECT_TRUE(idle.changes.empty());
  EXPECT_EQ(idle.cursor, second.cursor);
  EXPECT_FALSE(idle.nextPageToken);
}

TEST_F(FakeFeedTest, RefusesRequestsWithoutExactlyOnePosition) {
  // One entry a page leaves more to read after the first page, which yields a genuine token to
  // combine with a cursor below.
  const auto token = [&] {
    service_.state()->paging.changesPageSize = 1;
    service_.state()->addFolder("w1", "root-w1", "x");
    return *page("cursor=" + start()).nextPageToken;
  }();
  const std::string cursor = "cursor=" + start();
  // In turn: no position, both kinds, the same cursor twice, and a view, which the feed does not
  // take.
  for (const std::string& query : {std::string(""), cursor + "&pageToken=" + token, cursor + "&" + cursor,
                                   cursor + "&view=provider"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(changes(query).code(), Code::invalid_request);
  }
}

// A client whose index outlives the service's history (another run, a state
// started afresh) must start over from a snapshot: its cursor is expired,
// never mistaken for a position in this history.
TEST_F(FakeFeedTest, ACursorThisHistoryNeverHandedOutIsExpired) {
  service_.state()->addFolder("w1", "root-w1", "x");
  // Position 1 exists in this history as well, as `known` shows below, so only the history a
  // cursor came from can tell the two apart.
  const std::string foreignHistory = [] {
    ManualClock clock;
    FakeState other(clock, WallClock::now());
    return other.cursorAt(1);
  }();
  // This one carries the right history but a position past the last entry.
  const std::string aheadOfTheHead = service_.state()->cursorAt(999);
  for (const std::string& cursor : {foreignHistory, std::string("c1"), std::string("zz"), aheadOfTheHead}) {
    SCOPED_TRACE(cursor);
    EXPECT_EQ(changes("cursor=" + cursor).code(), Code::cursor_expired);
  }
  const std::string known = service_.state()->cursorAt(1);
  EXPECT_EQ(changes("cursor=" + known).status, 200);
}

TEST_F(FakeFeedTest, CursorsBeforeTheCompactionPointExpire) {
  const std::string old = head();
  service_.state()->addFolder("w1", "root-w1", "x");
  const std::string current = head();
  // A reader at `old` still needs the entry for "x", which is now compacted; one at `current` has
  // already passed it.
  service_.state()->compactChangeLog("w1");
  const Sent expired = changes("cursor=" + old);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.code(), Code::cursor_expired);
  EXPECT_EQ(changes("cursor=" + current).status, 200);
}

TEST_F(FakeFeedTest, CursorsExpireWhenTheEntriesAfterThemOutliveTheRetention) {
  const std::string before = head();
  {
    auto state = service_.state();
    state->changeRetention = std::chrono::hours(1);
    state->addFolder("w1", "root-w1", "x");
  }
  EXPECT_EQ(changes("cursor=" + before).status, 200);
  // Two hours exceed the one hour of retention, so the entry for "x" is too old. `before` needs it
  // and expires; head() needs nothing and stays good.
  clock_.advance(std::chrono::hours(2));
  EXPECT_EQ(changes("cursor=" + before).code(), Code::cursor_expired);
  EXPECT_EQ(changes("cursor=" + head()).status, 200);
}

TEST_F(FakeFeedTest, PageTokensExpireWhenForgedInvalidatedOrOnDemand) {
  const std::string start = head();
  {
    auto state = service_.state();
    state->paging.changesPageSize = 1;
    for (const char* id : {"a", "b", "c"}) state->addFolder("w1", "root-w1", id, id);
  }
  EXPECT_EQ(changes("pageToken=forged").code(), Code::page_expired);

  const auto first = page("cursor=" + start);
  service_.state()->feedTokens.clear();
  const Sent invalidated = changes("pageToken=" + *first.nextPageToken);
  EXPECT_EQ(invalidated.status, 410);
  EXPECT_EQ(invalidated.code(), Code::page_expired);

  // The second token request from now on expires; the others go through.
  {
    auto state = service_.state();
    // Only requests with a page token count: the cursor read below is not one, the read of
    // `second` is the first and the one after it the second.
    state->feedFaults = ChangeFeedFaults{.pageExpiredOnTokenRequest = 2};
  }
  const auto again = page("cursor=" + start);
  const auto second = page("pageToken=" + *again.nextPageToken);
  EXPECT_EQ(changes("pageToken=" + *second.nextPageToken).code(), Code::page_expired);
  // The expiry did not use up the token: the same one goes through on the third request.
  EXPECT_EQ(changes("pageToken=" + *second.nextPageToken).status, 200);
}

TEST_F(FakeFeedTest, CanRepeatTheTokenItWasAskedWith) {
  const std::string start = head();
  {
    auto state = service_.state();
    state->paging.changesPageSize = 1;
    for (const char* id : {"a", "b", "c"}) state->addFolder("w1", "root-w1", id, id);
    state->feedFaults = ChangeFeedFaults{.repeatTokenOnTokenRequest = 1};
  }
  const auto first = page("cursor=" + start);
  const auto second = page("pageToken=" + *first.nextPageToken);
  // A token equal to the one just sent gives a client no progress, which is the case this fault
  // produces.
  EXPECT_EQ(second.nextPageToken, first.nextPageToken);
}

TEST_F(FakeFeedTest, AnEmptyPageStillMovesTheCursorOverEntriesNoClientSees) {
  const std::string start = head();
  {
    auto state = service_.state();
    state->paging.changesPageSize = 2;
    state->logInvisibleChange("w1");
    state->logInvisibleChange("w1");
    state->addFolder("w1", "root-w1", "seen", "seen");
  }
  // The page size counts log entries, not visible changes: the two invisible ones fill the first
  // page, so it is empty and still has a successor.
  const auto empty = page("cursor=" + start);
  EXPECT_TRUE(empty.changes.empty());
  EXPECT_NE(empty.cursor, start);
  ASSERT_TRUE(empty.nextPageToken);
  const auto rest = page("pageToken=" + *empty.nextPageToken);
  ASSERT_EQ(rest.changes.size(), 1u);
  EXPECT_EQ(idOf(rest.changes[0]), "seen");
}

TEST_F(FakeFeedTest, TrashRestoreAndDeleteWriteTheirEntries) {
  const std::string start = head();
  {
    auto state = service_.state();
    state->addFolder("w1", "root-w1", "dir", "dir");
    state->addFile("w1", "dir", "f", "x", "f");
  }
  const std::string beforeTrash = head();
  // Trashing the folder also touches the file inside, hence two entries: the root first, as a
  // removal that still carries the item, then an upsert that names the same trash root.
  service_.state()->trash("w1", "dir");
  auto trashed = readAll(beforeTrash);
  ASSERT_EQ(trashed.size(), 2u);
  const auto& removal = std::get<Schemas::Removal>(trashed[0]);
  EXPECT_EQ(removal.itemId, "dir");
  EXPECT_EQ(removal.oldParentId, "root-w1");
  ASSERT_TRUE(removal.trashedItem);
  EXPECT_EQ(removal.trashedItem->trashRootId, "dir");
  EXPECT_EQ(std::get<Schemas::Upsert>(trashed[1]).item.trashRootId, "dir");

  const std::string beforeRestore = head();
  service_.state()->restore("w1", "dir");
  const auto restored = readAll(beforeRestore);
  ASSERT_EQ(restored.size(), 2u);
  const Schemas::Item& root = std::get<Schemas::Upsert>(restored[0]).item;
  EXPECT_FALSE(root.trashRootId);
  EXPECT_EQ(root.restoredAtVersion, root.metadataVersion);
  // Creation gives version 1; the trash and the restore add one each.
  EXPECT_EQ(root.metadataVersion, 3);

  const std::string beforeUpsertTrash = head();
  {
    auto state = service_.state();
    // With this switch off the trash root is written as an upsert with its trashRootId set, not as
    // a removal.
    state->trashRootAsRemoval = false;
    state->trash("w1", "f");
  }
  EXPECT_EQ(std::get<Schemas::Upsert>(readAll(beforeUpsertTrash).at(0)).item.trashRootId, "f");

  const std::string beforeDelete = head();
  service_.state()->deletePermanently("w1", "dir");
  const auto deleted = readAll(beforeDelete);
  // The file goes before its folder, even though it was trashed on its own by now.
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(std::get<Schemas::Removal>(deleted[0]).itemId, "f");
  const auto& gone = std::get<Schemas::Removal>(deleted[1]);
  EXPECT_EQ(gone.itemId, "dir");
  EXPECT_FALSE(gone.trashedItem);
  // 2 for the additions, 2 for the trash, 2 for the restore, 1 for trashing "f" and 2 for the
  // deletion.
  EXPECT_EQ(readAll(start).size(), 9u);
}

TEST_F(FakeFeedTest, ASnapshotKeepsItsFirstWatermarkAndItsFrozenItemsAcrossPages) {
  {
    auto state = service_.state();
    state->paging.snapshotPageSize = 2;
    // Added out of order so that the order by id shows; "c" goes to the trash and stays out of the
    // default view.
    for (const char* id : {"d", "a", "c", "b"}) state->addFolder("w1", "root-w1", id, id);
    state->trash("w1", "c");
  }
  const auto first = snapshotPage("");
  ASSERT_TRUE(first.nextPageToken);
  EXPECT_EQ(first.watermark, head());
  {
    auto state = service_.state();
    // Made between two pages: "0-late" would sort before "a", and "d" is still to come on the
    // second page, so either could show if the items were not frozen.
    state->addFolder("w1", "root-w1", "late", "0-late");
    state->rename("w1", "d", "renamed");
  }
  std::vector<std::string> ids;
  auto current = first;
  while (true) {
    EXPECT_EQ(current.watermark, first.watermark);
    for (const auto& item : current.items) {
      ids.push_back(item.id);
      if (item.id == "d") {
        EXPECT_EQ(item.name, "d");
      }
    }
    if (!current.nextPageToken) break;
    current = snapshotPage("?pageToken=" + *current.nextPageToken);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d", "root-w1"}));

  // The feed from the watermark brings what happened during the paging.
  const auto after = readAll(first.watermark);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(idOf(after[0]), "0-late");
}

TEST_F(FakeFeedTest, TheProviderSnapshotAlsoListsTrashedItems) {
  {
    auto state = service_.state();
    state->addFolder("w1", "root-w1", "t", "t");
    state->trash("w1", "t");
  }
  EXPECT_EQ(snapshotPage("").items.size(), 1u);
  const auto provider = snapshotPage("?view=provider");
  ASSERT_EQ(provider.items.size(), 2u);
  // "t" sorts after "root-w1", hence index 1.
  EXPECT_EQ(provider.items[1].trashRootId, "t");
}

TEST_F(FakeFeedTest, SnapshotFaultsActOnTheirPage) {
  service_.state()->paging.snapshotPageSize = 1;
  // With the root folder that makes three items and so three pages, which leaves page 2 with a
  // token of its own.
  for (const char* id : {"a", "b"}) service_.state()->addFolder("w1", "root-w1", id, id);

  service_.state()->snapshotFaults = SnapshotFaults{.watermarkChangeOnPage = 2};
  auto first = snapshotPage("");
  EXPECT_NE(snapshotPage("?pageToken=" + *first.nextPageToken).watermark, first.watermark);

  service_.state()->snapshotFaults = SnapshotFaults{.repeatTokenOnPage = 2};
  first = snapshotPage("");
  EXPECT_EQ(snapshotPage("?pageToken=" + *first.nextPageToken).nextPageToken, first.nextPageToken);

  // Once: the first attempt's page 2 expires, a new snapshot goes through.
  service_.state()->snapshotFaults = SnapshotFaults{.pageExpiredOnPage = 2};
  first = snapshotPage("");
  EXPECT_EQ(client().get("/workspaces/w1/bootstrap?pageToken=" + *first.nextPageToken).code(), Code::page_expired);
  first = snapshotPage("");
  EXPECT_TRUE(snapshotPage("?pageToken=" + *first.nextPageToken).nextPageToken);

  // Always: every attempt's page 2 expires.
  service_.state()->snapshotFaults = SnapshotFaults{.pageExpiredOnPage = 2, .pageExpiredOnce = false};
  // Two attempts, because the default would let the second one through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    first = snapshotPage("");
    EXPECT_EQ(client().get("/workspaces/w1/bootstrap?pageToken=" + *first.nextPageToken).status, 410);
  }
  // The token belongs to the default view; using it with the other view is refused as invalid even
  // though page 2 is still set to expire.
  EXPECT_EQ(client().get("/workspaces/w1/bootstrap?pageToken=" + *first.nextPageToken + "&view=provider").code(),
            Code::invalid_request);
}

}  // namespace
}  // namespace vantrel::fake
