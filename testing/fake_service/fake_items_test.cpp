/*
 * Checks how single items and pages of children read over HTTP. Each test prepares items directly
 * on the fake's state, then sends requests as a client and compares the decoded answer or error
 * code. The paging tests set a page size of two, so that a handful of folders is enough to need a
 * second request.
 */
#include <gtest/gtest.h>

#include "sync/foundation/schemas_listing.h"
#include "testing/fake_service/fake_test_support.h"

namespace vantrel::fake {
namespace {

using testing::FakeServiceTest;
using Code = ErrorCode;

class FakeItemsTest : public FakeServiceTest {
 protected:
  // Every page of the children of `parent`, following the tokens.
  std::vector<Schemas::ItemPage> allChildPages(const std::string& parent) {
    // The first request carries no token. After the last page the query is rebuilt with an empty
    // token, but the loop ends before it is sent.
    std::vector<Schemas::ItemPage> pages;
    std::string query;
    do {
      pages.push_back(client().get("/workspaces/w1/items/" + parent + "/children" + query).as<Schemas::ItemPage>());
      query = "?pageToken=" + pages.back().nextPageToken.value_or("");
    } while (pages.back().nextPageToken);
    return pages;
  }
};

TEST_F(FakeItemsTest, TrashedItemsAreVisibleOnlyInTheProviderView) {
  Schemas::Item file;
  {
    auto state = service_.state();
    file = state->addFile("w1", "root-w1", "a.txt", "hello");
    state->trash("w1", file.id);
  }
  EXPECT_EQ(client().get("/workspaces/w1/items/" + file.id).code(), Code::not_found);
  const auto provider = client().get("/workspaces/w1/items/" + file.id + "?view=provider").as<Schemas::Item>();
  EXPECT_EQ(provider.trashRootId, file.id);
  // Version 1 from addFile(), plus one step from trash().
  EXPECT_EQ(provider.metadataVersion, 2);
  EXPECT_EQ(provider.size, 5);

  // With this switch off, the provider view hides trashed items as the plain view does.
  service_.state()->providerViewShowsTrashed = false;
  EXPECT_EQ(client().get("/workspaces/w1/items/" + file.id + "?view=provider").code(), Code::not_found);
  EXPECT_EQ(client().get("/workspaces/w1/items/root-w1?view=other").code(), Code::invalid_request);
}

TEST_F(FakeItemsTest, ItemReadsRequireMembershipAndAnExistingItem) {
  EXPECT_EQ(client().get("/workspaces/w1/items/nope").code(), Code::not_found);
  // The client's user is not made a member of w2, so an item that exists there answers forbidden,
  // not not_found.
  service_.state()->addWorkspace("w2", "Elsewhere", "", "root-w2");
  EXPECT_EQ(client().get("/workspaces/w2/items/root-w2").code(), Code::forbidden);
  // An identifier with a slash travels percent-encoded inside its segment.
  service_.state()->addFolder("w1", "root-w1", "odd", "a/b c");
  EXPECT_EQ(client().get("/workspaces/w1/items/a%2Fb%20c").as<Schemas::Item>().name, "odd");
}

TEST_F(FakeItemsTest, ChildrenPagesListLiveChildrenInIdOrderUnderOneWatermark) {
  {
    auto state = service_.state();
    state->paging.childrenPageSize = 2;
    // Added out of order on purpose. With d trashed and the nested folder under b, four direct
    // live children remain and fill exactly two pages.
    for (const char* id : {"e", "b", "d", "a", "c"}) state->addFolder("w1", "root-w1", std::string("n-") + id, id);
    state->trash("w1", "d");
    state->addFolder("w1", "b", "nested");
  }
  const auto pages = allChildPages("root-w1");
  ASSERT_EQ(pages.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& page : pages) {
    EXPECT_EQ(page.watermark, pages[0].watermark);
    for (const auto& item : page.items) ids.push_back(item.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "e"}));
}

TEST_F(FakeItemsTest, AChangeBetweenChildPagesNeitherRepeatsNorSkipsTheChildrenThatStay) {
  {
    auto state = service_.state();
    state->paging.childrenPageSize = 2;
    for (const char* id : {"a", "b", "c", "d"}) state->addFolder("w1", "root-w1", id, id);
  }
  const auto first = client().get("/workspaces/w1/items/root-w1/children").as<Schemas::ItemPage>();
  ASSERT_TRUE(first.nextPageToken);
  // The first page held a and b. A token that merely counted two items would now skip c, because
  // the live list has become b, c, d.
  service_.state()->trash("w1", "a");
  const auto second =
      client().get("/workspaces/w1/items/root-w1/children?pageToken=" + *first.nextPageToken).as<Schemas::ItemPage>();
  ASSERT_EQ(second.items.size(), 2u);
  EXPECT_EQ(second.items[0].id, "c");
  EXPECT_EQ(second.items[1].id, "d");
  EXPECT_FALSE(second.nextPageToken);
}

TEST_F(FakeItemsTest, ChildrenRefusalsNameTheirCause) {
  const Schemas::Item file = service_.state()->addFile("w1", "root-w1", "f", "x");
  EXPECT_EQ(client().get("/workspaces/w1/items/" + file.id + "/children").code(), Code::invalid_request);
  // A token the service did not issue gets page_expired, while an unknown query parameter is an
  // invalid request.
  EXPECT_EQ(client().get("/workspaces/w1/items/root-w1/children?pageToken=forged").code(), Code::page_expired);
  EXPECT_EQ(client().get("/workspaces/w1/items/root-w1/children?cursor=c1").code(), Code::invalid_request);
}

}  // namespace
}  // namespace vantrel::fake
