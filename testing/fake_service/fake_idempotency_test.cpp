/*
 * Sends keyed requests to the fake and checks the replies together with the effect counters. The
 * counters separate requests carried out, replayed and mismatched, which the status alone cannot:
 * a replay also answers 200. Between requests the tests change or inspect the state directly to
 * show whether a handler ran again.
 */
#include <gtest/gtest.h>

#include "platform/base/url_error.h"
#include "sync/foundation/schemas_mutations.h"
#include "testing/fake_service/fake_test_support.h"

namespace vantrel::fake {
namespace {

using testing::FakeServiceTest;
using testing::Sent;
using Code = ErrorCode;

class FakeIdempotencyTest : public FakeServiceTest {
 protected:
  Sent createFolder(const std::string& key, const std::string& id, const std::string& name,
                    const std::string& workspace = "w1") {
    // The parent is "root-" plus the workspace id, so a further workspace must be added with a
    // root of that name.
    return client().post("/workspaces/" + workspace + "/folders",
                         json::encodeSortedPretty(Schemas::CreateFolder{id, "root-" + workspace, name}), key);
  }
  EffectCounts effects(const std::string& operation) { return service_.state()->effects(operation); }
};

TEST_F(FakeIdempotencyTest, ReplaysTheStoredReplyByteForByteEvenAfterTheStateChanged) {
  const Sent first = createFolder("k1", "f1", "One");
  ASSERT_EQ(first.status, 200);
  // The item now differs from the stored reply; a reply built afresh would say "Renamed" and break
  // the comparison below.
  service_.state()->rename("w1", "f1", "Renamed");

  const Sent replay = createFolder("k1", "f1", "One");
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, first.body);
  EXPECT_EQ(effects("createFolder"), (EffectCounts{.carriedOut = 1, .replayed = 1}));
  EXPECT_EQ(service_.state()->children("w1", "root-w1", true).size(), 1u);

  // The same request written with other key order and layout is the same request.
  const Sent reordered =
      client().post("/workspaces/w1/folders", R"({"name":"One","parentId":"root-w1","itemId":"f1"})", "k1");
  EXPECT_EQ(reordered.body, first.body);
}

TEST_F(FakeIdempotencyTest, TheSameKeyWithAnotherRequestIsAMismatch) {
  ASSERT_EQ(createFolder("k1", "f1", "One").status, 200);
  // The key decides which stored reply is found, the content decides the outcome, so "f2" is never
  // created.
  const Sent other = createFolder("k1", "f2", "Two");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.code(), Code::idempotency_mismatch);
  EXPECT_EQ(effects("createFolder"), (EffectCounts{.carriedOut = 1, .mismatched = 1}));
  EXPECT_FALSE(service_.state()->findItem("w1", "f2"));
}

TEST_F(FakeIdempotencyTest, KeysAreScopedPerUserWorkspaceAndOperation) {
  {
    auto state = service_.state();
    state->addWorkspace("w2", "Other", "", "root-w2");
    state->setMembership("u1", "w2", Role::editor);
    state->addUser("u2");
    state->setMembership("u2", "w1", Role::editor);
  }
  // One key, four scopes: the second request differs from the first in workspace, the third in
  // operation and the last in user.
  ASSERT_EQ(createFolder("shared", "f1", "One").status, 200);
  EXPECT_EQ(createFolder("shared", "f2", "Two", "w2").status, 200);
  const std::string edit = json::encodeSortedPretty(Schemas::Edit{.baseMetadataVersion = 1, .name = "Uno"});
  EXPECT_EQ(client().patch("/workspaces/w1/items/f1", edit, "shared").status, 200);
  testing::ApiClient other(service_, service_.state()->issueAccessToken("u2"));
  EXPECT_EQ(other
                .post("/workspaces/w1/folders",
                      json::encodeSortedPretty(Schemas::CreateFolder{"f3", "root-w1", "Three"}), "shared")
                .status,
            200);
  // The folders of u1 in w1 and w2 and of u2 in w1.
  EXPECT_EQ(effects("createFolder").carriedOut, 3);
  EXPECT_EQ(effects("editItem").carriedOut, 1);
  EXPECT_EQ(service_.state()->effectsOfKey("shared").replayed, 0);
}

TEST_F(FakeIdempotencyTest, ARefusedRequestIsNotStoredSoItsRetryIsHandledAnew) {
  // The slash makes the name invalid. Had the refusal been stored, the second call would count as
  // a replay and the counters would not stay at zero.
  EXPECT_EQ(createFolder("k1", "f1", "x/y").code(), Code::invalid_request);
  EXPECT_EQ(createFolder("k1", "f1", "x/y").code(), Code::invalid_request);
  EXPECT_EQ(effects("createFolder"), EffectCounts{});
}

TEST_F(FakeIdempotencyTest, RequiresExactlyOneKeyOnKeyedOperations) {
  const std::string body = json::encodeSortedPretty(Schemas::CreateFolder{"f1", "root-w1", "One"});
  // A missing key and an empty one are refused alike, before the handler can create "f1".
  EXPECT_EQ(client().post("/workspaces/w1/folders", body).code(), Code::invalid_request);
  EXPECT_EQ(client().post("/workspaces/w1/folders", body, "").code(), Code::invalid_request);
  EXPECT_FALSE(service_.state()->findItem("w1", "f1"));
}

TEST_F(FakeIdempotencyTest, AResponseLostAfterHandlingIsReplayedOnRetry) {
  // By default a fault fires on its first match only, so the retry below gets through.
  service_.state()->faults.add(Fault::of(FaultKind::loseResponseAfterHandling, "POST", "/v1/workspaces/w1/folders"));
  try {
    createFolder("k1", "f1", "One");
    FAIL() << "the reply should have been lost";
  } catch (const URLError& error) {
    EXPECT_EQ(error.urlCode(), URLError::networkConnectionLost);
  }
  // The request took effect although the client saw a lost connection, just as it would for a
  // request that was never handled; only the retry's key keeps the folder from being created
  // twice.
  EXPECT_TRUE(service_.state()->findItem("w1", "f1"));

  const Sent retry = createFolder("k1", "f1", "One");
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.as<Schemas::Item>().id, "f1");
  EXPECT_EQ(effects("createFolder"), (EffectCounts{.carriedOut = 1, .replayed = 1}));
}

}  // namespace
}  // namespace vantrel::fake
