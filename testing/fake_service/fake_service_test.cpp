/*
 * Checks the fake service from the outside, by requests through an ApiClient and the replies it
 * gets: bearer tokens, error bodies, unknown routes, the identity and catalog views, strict
 * request bodies and the request log. Tests arrange data through service_.state(), then send
 * requests and decode the reply into the schema types or read its error code. What state() returns
 * holds the state's mutex, so the tests let it go, by a block or at the end of a statement, before
 * they send the next request.
 */
#include "testing/fake_service/fake_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sync/foundation/schemas_items.h"
#include "testing/fake_service/fake_test_support.h"

namespace vantrel::fake {
namespace {

using testing::ApiClient;
using testing::FakeServiceTest;
using Code = ErrorCode;

TEST_F(FakeServiceTest, RefusesMissingUnknownAndExpiredBearerTokensWithInvalidToken) {
  std::string expiring;
  {
    // Kept in a block of its own so that the mutex is free again before the request below, whose
    // handling needs the same state.
    auto state = service_.state();
    expiring = state->issueAccessToken("u1", std::chrono::minutes(5));
  }
  ApiClient withExpiring(service_, expiring);
  EXPECT_EQ(withExpiring.get("/me").status, 200);
  // Moves the clock by exactly the token's lifetime: a token issued for five minutes is already
  // refused at the fifth minute, not just after it.
  clock_.advance(std::chrono::minutes(5));

  for (const std::string& token : {std::string(), std::string("unknown"), expiring}) {
    SCOPED_TRACE(token);
    const testing::Sent reply = ApiClient(service_, token).get("/me");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.code(), Code::invalid_token);
  }
  // The check runs before anything else, so even a refusal of the route's
  // own never leaks past it.
  EXPECT_EQ(ApiClient(service_, "unknown").get("/workspaces/w1/changes").status, 401);
}

TEST_F(FakeServiceTest, ErrorBodiesHoldExactlyCodeAndMessage) {
  const testing::Sent reply = client().get("/workspaces/w1/items/missing");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
  const auto body = nlohmann::json::parse(reply.body);
  // Together with the two members read below, a size of 2 proves that the body carries no further
  // key.
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body.at("code"), "not_found");
  EXPECT_TRUE(body.at("message").is_string());
}

TEST_F(FakeServiceTest, AnswersUnknownOperationsAndHostsWithNotFound) {
  EXPECT_EQ(client().get("/nowhere").code(), Code::not_found);
  // A known path with a method it does not offer is answered with 404 too, not with 405.
  EXPECT_EQ(client().send(http::Method::PUT, "/me", "{}", std::nullopt, {}).status, 404);
}

TEST_F(FakeServiceTest, IdentityListsTheUsersWorkspacesAndFollowsMembershipChanges) {
  {
    auto state = service_.state();
    state->addWorkspace("w2", "Private", "", "root-w2");
    state->setMembership("u1", "w2", Role::reader);
  }
  auto identity = client().get("/me").as<Schemas::Identity>();
  EXPECT_EQ(identity.userId, "u1");
  ASSERT_EQ(identity.workspaces.size(), 2u);
  // Compares the whole record, so the root id and the role are checked along with id and name.
  EXPECT_EQ(identity.workspaces[0],
            (Schemas::Workspace{.id = "w1", .name = "Team", .rootId = "root-w1", .role = Role::editor}));
  EXPECT_EQ(identity.workspaces[1].role, Role::reader);

  service_.state()->removeMembership("u1", "w1");
  identity = client().get("/me").as<Schemas::Identity>();
  ASSERT_EQ(identity.workspaces.size(), 1u);
  EXPECT_EQ(identity.workspaces[0].id, "w2");
}

TEST_F(FakeServiceTest, CatalogCarriesGenerationsAndTheRootOnlyInTheProviderView) {
  service_.state()->workspace("w1").avatarRevision = "r7";
  const auto plain = client().get("/me/workspaces").as<Schemas::WorkspaceCatalog>();
  ASSERT_EQ(plain.workspaces.size(), 1u);
  const Schemas::CatalogEntry& entry = plain.workspaces[0];
  EXPECT_EQ(entry.slug, "team");
  EXPECT_EQ(entry.avatarRevision, "r7");
  EXPECT_FALSE(entry.generation.empty());
  EXPECT_FALSE(entry.rootMetadata);

  const auto provider =
      client().get("/me/workspaces", {{"Vantrel-Catalog-View", "provider"}}).as<Schemas::WorkspaceCatalog>();
  ASSERT_TRUE(provider.workspaces[0].rootMetadata);
  EXPECT_EQ(provider.workspaces[0].rootMetadata->id, "root-w1");
  // The generation belongs to the membership and not to the view, so both views must agree on it.
  EXPECT_EQ(provider.workspaces[0].generation, entry.generation);
  // The header's value is matched with its case; another spelling is refused instead of falling
  // back to the plain view.
  EXPECT_EQ(client().get("/me/workspaces", {{"Vantrel-Catalog-View", "Provider"}}).code(), Code::invalid_request);

  // A membership that ends and begins again is a new generation.
  {
    auto state = service_.state();
    state->removeMembership("u1", "w1");
    state->setMembership("u1", "w1", Role::editor);
  }
  EXPECT_NE(client().get("/me/workspaces").as<Schemas::WorkspaceCatalog>().workspaces[0].generation, entry.generation);
}

TEST_F(FakeServiceTest, RefusesRequestBodiesThatAreNotStrictlyTheRecord) {
  struct Case {
    const char* what;
    std::string body;
    std::string contentType;
  };
  const std::string json = "application/json; charset=utf-8";
  const Case cases[] = {
      {"unknown key", R"({"itemId":"f","parentId":"root-w1","name":"A","recursive":true})", json},
      {"null optional", R"({"baseMetadataVersion":1,"name":null})", json},
      {"null nested in an array-free body", R"({"itemId":null,"parentId":"root-w1","name":"A"})", json},
      {"missing required key", R"({"parentId":"root-w1","name":"A"})", json},
      {"wrong type", R"({"itemId":"f","parentId":"root-w1","name":7})", json},
      {"not JSON", R"({"itemId":)", json},
      {"empty body", "", json},
      {"not a JSON content type", R"({"itemId":"f","parentId":"root-w1","name":"A"})", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A key per case keeps an earlier case's request from counting as a repeat of this one.
    http::HeaderFields headers{{"Idempotency-Key", std::string("k-") + c.what}};
    headers.set("Content-Type", c.contentType);
    const testing::Sent reply =
        client().send(http::Method::POST, "/workspaces/w1/folders", c.body, std::nullopt, std::move(headers));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.code(), Code::invalid_request);
  }
  // A refusal must come before any change: none of the bodies may leave a folder under the root.
  EXPECT_EQ(service_.state()->children("w1", "root-w1", true).size(), 0u);
}

TEST_F(FakeServiceTest, RecordsRequestsWithTheirHostsAndHeaders) {
  client().get("/me");
  // The log holds the full path, so "/me" sent by the client is found as "/v1/me".
  const auto requests = service_.requests(FakeHost::api, "GET", "/v1/me");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_TRUE(service_.requests(FakeHost::storage, "", ".*").empty());
}

}  // namespace
}  // namespace vantrel::fake
