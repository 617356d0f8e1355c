// SyncAPI reading the fake over real HTTPS: the client and the fake must
// agree on paths, queries, headers and records for these reads to work.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/base/manual_clock.h"
#include "sync/client/curl_transport.h"
#include "sync/client/sync_api.h"
#include "sync/foundation/sync_error.h"
#include "testing/fake_service/fake_test_support.h"

namespace vantrel::fake {
namespace {

using testing::FakeServiceTest;

// Adds a folder with two files to the seeded workspace, under fixed ids ("docs", "a", "b") that
// the tests use in paths and expected lists.
class FakeSyncAPITest : public FakeServiceTest {
 protected:
  FakeSyncAPITest() {
    auto state = service_.state();
    state->addFolder("w1", "root-w1", "Docs", "docs");
    state->addFile("w1", "docs", "a.txt", "alpha", "a");
    state->addFile("w1", "docs", "b.txt", "beta", "b");
  }

  // A SyncAPI whose token source hands out the fixture's token and, after a
  // 401, a freshly issued one (as a refresh would).
  SyncAPI api() {
    // A call without a rejected token returns token_ even after it was revoked; only naming a
    // rejected token brings a new one. token_ itself is never replaced here.
    TokenSource tokens = [this](const std::optional<std::string>& rejected, std::stop_token) {
      if (!rejected) return token_;
      ++refreshes_;
      return service_.state()->issueAccessToken("u1");
    };
    const auto server = Url::parse(service_.apiURL());
    return SyncAPI(*server, tokens, std::make_shared<const http::CurlTransport>(testing::sessionFor(service_)),
                   retryClock_);
  }

  // The client's own clock, apart from the fixture's clock_ that runs the fake, so that neither
  // moves the other.
  ManualClock retryClock_;
  std::atomic<int> refreshes_ = 0;
};

TEST_F(FakeSyncAPITest, ReadsIdentityAndTheProviderCatalog) {
  const SyncAPI sync = api();
  const auto identity = sync.identity({});
  EXPECT_EQ(identity.userId, "u1");
  ASSERT_EQ(identity.workspaces.size(), 1u);
  EXPECT_EQ(identity.workspaces[0].rootId, "root-w1");

  const auto catalog = sync.workspaceCatalog({});
  ASSERT_EQ(catalog.workspaces.size(), 1u);
  EXPECT_EQ(catalog.workspaces[0].slug, "team");
  ASSERT_TRUE(catalog.workspaces[0].rootMetadata);

  // The fake records what it received, so the headers are checked as they arrived and not as the
  // client meant to send them.
  const auto sent = service_.requests(FakeHost::api, "GET", "/v1/me/workspaces");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Vantrel-Catalog-View"), "provider");
  EXPECT_EQ(sent[0].header("Vantrel-Share-Metadata"), "1");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
}

TEST_F(FakeSyncAPITest, ReadsItemsInBothViewsAndPagesThroughChildren) {
  service_.state()->paging.childrenPageSize = 1;
  service_.state()->trash("w1", "b");
  const SyncAPI sync = api();
  EXPECT_EQ(sync.item("w1", "a", false, {}).size, 5);
  // The third argument chooses the provider view, which still shows trashed items. "b" was trashed
  // itself, not through a folder, so it is its own trash root.
  EXPECT_EQ(sync.item("w1", "b", true, {}).trashRootId, "b");
  try {
    sync.item("w1", "b", false, {});
    FAIL() << "a trashed item is not in the plain view";
  } catch (const SyncError& error) {
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.serviceCode(), ErrorCode::not_found);
  }

  // With "b" trashed, "a" and "c" are the children left; at one item a page the loop has to follow
  // a page token to reach "c".
  service_.state()->addFile("w1", "docs", "c.txt", "gamma", "c");
  std::vector<std::string> ids;
  std::optional<std::string> token;
  do {
    const auto page = sync.children("w1", "docs", token, {});
    for (const auto& item : page.items) ids.push_back(item.id);
    token = page.nextPageToken;
  } while (token);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
}

TEST_F(FakeSyncAPITest, PagesASnapshotAndFollowsTheFeedFromItsWatermark) {
  service_.state()->paging.snapshotPageSize = 2;
  service_.state()->paging.changesPageSize = 1;
  const SyncAPI sync = api();
  std::vector<std::string> ids;
  auto page = sync.bootstrap("w1", std::nullopt, true, {});
  const std::string watermark = page.watermark;
  // Both changes fall between the first and second snapshot page. The snapshot must not show
  // "new", and its watermark must stay put, so that the feed read from there reports both.
  service_.state()->rename("w1", "a", "renamed.txt");
  service_.state()->addFolder("w1", "root-w1", "New", "new");
  while (true) {
    EXPECT_EQ(page.watermark, watermark);
    for (const auto& item : page.items) ids.push_back(item.id);
    if (!page.nextPageToken) break;
    page = sync.bootstrap("w1", page.nextPageToken, true, {});
  }
  // Four items at two a page, in order of id.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "docs", "root-w1"}));

  std::vector<std::string> changed;
  auto changes = sync.changes("w1", SyncAPI::ChangePosition::cursor(watermark), {});
  while (true) {
    // std::get throws if the change is not an upsert, so any other kind of change fails the test.
    for (const auto& change : changes.changes) changed.push_back(std::get<Schemas::Upsert>(change).item.id);
    if (!changes.nextPageToken) break;
    // The cursor opens the feed; later pages are reached by page token. One change a page makes
    // two pages here.
    changes = sync.changes("w1", SyncAPI::ChangePosition::page(*changes.nextPageToken), {});
  }
  EXPECT_EQ(changed, (std::vector<std::string>{"a", "new"}));
  // The last page's cursor is the head, from which a next read would go on without repeating these
  // changes.
  EXPECT_EQ(changes.cursor, service_.state()->headCursor("w1"));
}

TEST_F(FakeSyncAPITest, AnExpiredCursorReachesTheCallerAsTheServicesCode) {
  const std::string old = service_.state()->headCursor("w1");
  // The change moves the head past the old cursor, and compaction then drops the log entries that
  // cursor would need.
  service_.state()->addFolder("w1", "root-w1", "x");
  service_.state()->compactChangeLog("w1");
  try {
    api().changes("w1", SyncAPI::ChangePosition::cursor(old), {});
    FAIL() << "the cursor should have expired";
  } catch (const SyncError& error) {
    EXPECT_EQ(error.kind(), SyncError::Case::api);
    EXPECT_EQ(error.status(), 410);
    EXPECT_EQ(error.serviceCode(), ErrorCode::cursor_expired);
  }
}

TEST_F(FakeSyncAPITest, AnExpiredAccessTokenIsRefreshedAndATemporaryFailureRetried) {
  service_.state()->revokeAccessToken(token_);
  service_.state()->faults.add(Fault::error("GET", "/v1/me", ErrorCode::temporary_failure));
  EXPECT_EQ(api().identity({}).userId, "u1");
  EXPECT_GE(refreshes_.load(), 1);
  // One request refused for the revoked token, one hit by the fault and one answered make three.
  EXPECT_EQ(service_.requests(FakeHost::api, "GET", "/v1/me").size(), 3u);
}

}  // namespace
}  // namespace vantrel::fake
