/*
 * Tests two additions to the fake service over HTTP: push registrations, and the pictures of users
 * and workspaces. The push tests send JSON built by hand, so that bodies the typed records could
 * not express reach the strict reader, and then inspect the stored registrations. The avatar tests
 * place pictures in the state, which returns a revision, and fetch them by paths containing that
 * revision. Both check that a request without a valid token is refused.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base/uuid.h"
#include "testing/fake_service/fake_avatars.h"
#include "testing/fake_service/fake_push.h"
#include "testing/fake_service/fake_transfer_test_support.h"

namespace vantrel::fake {
namespace {

using testing::Sent;
using testing::TransferTest;
using Code = ErrorCode;

const std::string kInstallation = "6F1C2A5E-0C3B-4E55-9A51-2C1D7E5B9A10";
const std::string kSession = "A2B3C4D5-E6F7-4801-9A2B-3C4D5E6F7A8B";

// A complete, valid PUT body. The refusal cases each spoil one field of it, so a refusal can only
// come from that field.
nlohmann::json registration(const std::string& token = "abcd01") {
  return {{"installation", kInstallation},
          {"mountSession", kSession},
          {"domain", "staging-u1"},
          {"token", token},
          {"topic", ""},
          {"environment", "development"},
          {"workingSet", "NSFileProviderWorkingSetContainerItemIdentifier"}};
}

// Without a token the key is left out altogether, not set to null.
nlohmann::json removal(std::optional<std::string> token = std::nullopt) {
  nlohmann::json body{{"installation", kInstallation}, {"mountSession", kSession}, {"domain", "staging-u1"}};
  if (token) body["token"] = *token;
  return body;
}

class PushTest : public TransferTest {
 protected:
  // Takes the client as a parameter so that a test can send with another token; put() and remove()
  // use the fixture's own.
  Sent send(http::Method method, const nlohmann::json& body, const testing::ApiClient& api) const {
    return api.send(method, "/file-provider/push-registrations", body.dump(), std::nullopt, {});
  }
  Sent put(const nlohmann::json& body) const { return send(http::Method::PUT, body, client()); }
  Sent remove(const nlohmann::json& body) const { return send(http::Method::DELETE, body, client()); }

  // Returns a copy, so the result does not change with later requests.
  std::vector<PushRegistration> registrations() { return pushRegistrations(*service_.state()).registrations; }
};

TEST_F(PushTest, PutRegistersOrReplacesAndDeleteRemoves) {
  const Sent first = put(registration("abcd01"));
  EXPECT_EQ(first.status, 204);
  EXPECT_TRUE(first.body.empty());
  // Same user, installation and domain with a new token: the entry is replaced, and the list stays
  // at one.
  EXPECT_EQ(put(registration("abcd02")).status, 204);
  ASSERT_EQ(registrations().size(), 1u);
  EXPECT_EQ(registrations()[0].userId, "u1");
  EXPECT_EQ(registrations()[0].body.token, "abcd02");

  EXPECT_EQ(remove(removal("abcd01")).status, 204);  // another token: nothing to remove
  EXPECT_EQ(registrations().size(), 1u);
  EXPECT_EQ(remove(removal("abcd02")).status, 204);
  EXPECT_TRUE(registrations().empty());

  ASSERT_EQ(put(registration()).status, 204);
  EXPECT_EQ(remove(removal()).status, 204);  // without a token: the whole registration
  EXPECT_TRUE(registrations().empty());
  // Removing what is already gone also succeeds, so a client can repeat the request.
  EXPECT_EQ(remove(removal()).status, 204);
}

TEST_F(PushTest, RefusesBodiesOfAnotherShapeAndRequestsWithoutAToken) {
  nlohmann::json extraKey = registration();
  extraKey["badge"] = 1;
  nlohmann::json nullToken = registration();
  nullToken["token"] = nullptr;
  nlohmann::json notUUID = registration();
  notUUID["installation"] = "installation-1";
  nlohmann::json noEnvironment = registration();
  noEnvironment.erase("environment");
  // A topic is required in a PUT but unknown in a DELETE, even when it is empty.
  nlohmann::json removalWithTopic = removal();
  removalWithTopic["topic"] = "";

  const struct {
    const char* name;
    http::Method method;
    nlohmann::json body;
  } cases[] = {
      {"unknown key", http::Method::PUT, extraKey},
      {"null token", http::Method::PUT, nullToken},
      {"installation not a UUID", http::Method::PUT, notUUID},
      {"no environment", http::Method::PUT, noEnvironment},
      {"removal with a topic", http::Method::DELETE, removalWithTopic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.method, c.body, client()).code(), Code::invalid_request);
  }
  // Three of the PUT bodies carry a usable token, so this shows that refused bodies are not stored
  // in part.
  EXPECT_TRUE(registrations().empty());

  const Sent unauthorized = send(http::Method::PUT, registration(), testing::ApiClient(service_, "unknown"));
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(unauthorized.code(), Code::invalid_token);
}

class AvatarTest : public TransferTest {
 protected:
  // GET `path` below "/web/v1/avatars/" on the API host.
  Sent avatar(const std::string& path, const std::string& token) const {
    return fetch(http::Method::GET, service_.baseURL(FakeHost::api) + "/web/v1/avatars/" + path, std::nullopt,
                 {{"Authorization", "Bearer " + token}});
  }
};

TEST_F(AvatarTest, TheSummaryAnnouncesThePersonalPictureByRevision) {
  // An empty path asks for the summary. Before a picture is set it has no revision key at all, as
  // the exact comparison shows.
  EXPECT_EQ(nlohmann::json::parse(avatar("", token_).body), (nlohmann::json{{"personal", {{"hasImage", false}}}}));

  const std::string revision = setPersonalPicture(*service_.state(), "u1", "RIFF-photo");
  EXPECT_EQ(nlohmann::json::parse(avatar("", token_).body),
            (nlohmann::json{{"personal", {{"revision", revision}, {"hasImage", true}}}}));
  const Sent photo = avatar("me/variants/" + revision + "/128.webp", token_);
  EXPECT_EQ(photo.status, 200);
  EXPECT_EQ(photo.headers.get("Content-Type"), "image/webp");
  EXPECT_EQ(photo.body, "RIFF-photo");
  // A well-formed revision that was never stored is a 404; the current picture is not served in
  // its place.
  EXPECT_EQ(avatar("me/variants/" + Uuid::random().wire() + "/128.webp", token_).status, 404);
}

TEST_F(AvatarTest, WorkspaceArtworkIsServedPerRevisionToMembers) {
  const std::string old = setWorkspaceArtwork(*service_.state(), "w1", "old art");
  // Passes a revision of its own choice, where the call before leaves it to the function.
  const std::string current = setWorkspaceArtwork(*service_.state(), "w1", "new art", "0A1B2C3D-0000-4000-8000-000000000001");
  EXPECT_EQ(service_.state()->workspace("w1").avatarRevision, current);
  EXPECT_EQ(avatar("workspaces/w1/variants/" + current + "/256.webp", token_).body, "new art");
  // Setting new artwork moves avatarRevision on but keeps the old picture available under its own
  // revision.
  EXPECT_EQ(avatar("workspaces/w1/variants/" + old + "/256.webp", token_).body, "old art");

  std::string outsider;
  {
    auto state = service_.state();
    state->addUser("u2");
    // The token of u2 is valid, so the refusal is 403 for the missing membership, not 401.
    outsider = state->issueAccessToken("u2");
  }
  EXPECT_EQ(avatar("workspaces/w1/variants/" + current + "/256.webp", outsider).status, 403);
}

TEST_F(AvatarTest, EveryPictureRequiresTheBearerToken) {
  const std::string revision = setPersonalPicture(*service_.state(), "u1", "photo");
  const std::string artwork = setWorkspaceArtwork(*service_.state(), "w1", "art");
  // The empty path stands for the summary, so that it is covered along with both kinds of picture.
  for (const std::string& path :
       {std::string(), "me/variants/" + revision + "/128.webp", "workspaces/w1/variants/" + artwork + "/256.webp"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(avatar(path, "unknown").status, 401);
    // Sends no Authorization header at all, where the line above sends an unknown token.
    EXPECT_EQ(fetch(http::Method::GET, service_.baseURL(FakeHost::api) + "/web/v1/avatars/" + path).status, 401);
  }
}

}  // namespace
}  // namespace vantrel::fake
