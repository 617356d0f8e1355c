/*
 * Checks the sign-in service of the fake over HTTP: first its token endpoint, then the browser's
 * authorization page. SignInTest builds the JSON grants and reads the tokens and errors that come
 * back; AuthorizationPageTest extends it with the query and form of the page, so a code taken from
 * a redirect can be exchanged at the same endpoint. Codes, refresh tokens, profiles and switches
 * live in the SignInState inside the service's state, which tests change directly between
 * requests. That access holds the state's mutex and must end before the next request is sent.
 */
#include "testing/fake_service/fake_signin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "testing/fake_service/fake_transfer_test_support.h"

namespace vantrel::fake {
namespace {

using testing::Sent;
using testing::TransferTest;
using namespace std::chrono_literals;

// Must equal the default clientId of SignInState; with another value the grants below would be
// refused as invalid_client.
const std::string kClient = "client_vantrel_test";

// Gives user u1 a profile, without which the token reply has no "user" member, and offers helpers
// for both grants. It is also the base of the authorization page's fixture further down.
class SignInTest : public TransferTest {
 protected:
  SignInTest() {
    auto state = service_.state();
    signIn(*state).profiles["u1"] = SignInProfile{.firstName = "Ada", .email = "ada@example.test"};
  }

  // The body is sent as JSON text whatever contentType says, so a test can vary the header alone.
  Sent authenticate(const nlohmann::json& body, const std::string& contentType = "application/json") const {
    return fetch(http::Method::POST, service_.baseURL(FakeHost::signIn) + "/user_management/authenticate",
                 body.dump(), {{"Content-Type", contentType}});
  }

  // Builds an object, not an array: nlohmann::json turns a list into an object when its elements
  // are all pairs that start with a string. The endpoint refuses unknown or missing keys, so these
  // four must stay exact.
  static nlohmann::json codeGrant(const std::string& code, const std::string& verifier) {
    return {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", verifier}, {"client_id", kClient}};
  }
  static nlohmann::json refreshGrant(const std::string& token) {
    return {{"grant_type", "refresh_token"}, {"refresh_token", token}, {"client_id", kClient}};
  }

  // The mutex is released when this returns, so the result can go straight into an authenticate()
  // call.
  std::string issueCode(const std::string& verifier) { return signIn(*service_.state()).issueCode("u1", verifier); }

  // The payload of a JSON Web Token.
  static nlohmann::json payloadOf(const std::string& token) {
    // Takes the part between the first and the second dot: in "aaa.bbb.ccc" start is 4, the next
    // dot is at 7, and three characters are cut out.
    const std::size_t start = token.find('.') + 1;
    std::string part = token.substr(start, token.find('.', start) - start);
    // EVP_DecodeBlock knows the standard base64 alphabet, while web tokens use the URL one, so its
    // two differing characters are mapped back.
    for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
    // Restores the padding that web tokens leave out, as the decoder wants blocks of four: 10
    // characters get (4 - 2) % 4 = 2 signs, 12 get none.
    part.append((4 - part.size() % 4) % 4, '=');
    std::string bytes(part.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
    // The decoder counts padding as zero bytes: 10 characters plus 2 signs give 9 bytes, of which
    // 7 are real. The cut after the last brace below drops such a tail, which the JSON parser
    // would refuse. On malformed input the length is -1, and resize throws.
    bytes.resize(static_cast<std::size_t>(length));
    return nlohmann::json::parse(bytes.substr(0, bytes.find_last_of('}') + 1));
  }

  // Throws when the reply has no "error" member, so a grant that succeeds unexpectedly fails the
  // test here.
  static std::string errorOf(const Sent& reply) { return nlohmann::json::parse(reply.body).at("error"); }
};

TEST_F(SignInTest, TheCodeGrantGivesTokensThatTheAPIAccepts) {
  const std::string code = issueCode("verifier-1");
  const Sent reply = authenticate(codeGrant(code, "verifier-1"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto tokens = nlohmann::json::parse(reply.body);
  EXPECT_EQ(tokens.at("user"), (nlohmann::json{{"first_name", "Ada"}, {"email", "ada@example.test"}}));
  const std::string access = tokens.at("access_token");
  const auto payload = payloadOf(access);
  EXPECT_EQ(payload.at("sub"), "u1");
  // "exp" is in whole seconds, hence the floor. The equality needs the clock to read the same here
  // as at the exchange, so this must stay ahead of the advance below.
  EXPECT_EQ(payload.at("exp").get<std::int64_t>(),
            std::chrono::floor<std::chrono::seconds>(service_.state()->now() + 1h).time_since_epoch().count());

  testing::ApiClient api(service_, access);
  EXPECT_EQ(api.get("/me").status, 200);
  clock_.advance(1h);
  EXPECT_EQ(api.get("/me").status, 401);

  // A code is good once.
  EXPECT_EQ(errorOf(authenticate(codeGrant(code, "verifier-1"))), "invalid_grant");
}

TEST_F(SignInTest, AWrongVerifierIsAnInvalidGrantAndSpendsTheCode) {
  const std::string code = issueCode("verifier-1");
  const Sent refused = authenticate(codeGrant(code, "verifier-2"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), "invalid_grant");
  // Even the right verifier comes too late, which shows that the failed attempt used up the code.
  EXPECT_EQ(errorOf(authenticate(codeGrant(code, "verifier-1"))), "invalid_grant");
}

TEST_F(SignInTest, TheRefreshGrantRotatesTheRefreshToken) {
  const auto first = nlohmann::json::parse(authenticate(codeGrant(issueCode("v"), "v")).body);
  const Sent refreshed = authenticate(refreshGrant(first.at("refresh_token")));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const auto second = nlohmann::json::parse(refreshed.body);
  EXPECT_NE(second.at("refresh_token"), first.at("refresh_token"));
  // The clock has not moved between the two grants, so user and expiry are the same and the tokens
  // must differ in something else.
  EXPECT_NE(second.at("access_token"), first.at("access_token"));
  EXPECT_EQ(testing::ApiClient(service_, second.at("access_token")).get("/me").status, 200);

  // No time has passed, so the old token is refused because it was replaced, not because of its
  // age.
  EXPECT_EQ(errorOf(authenticate(refreshGrant(first.at("refresh_token")))), "invalid_grant");

  signIn(*service_.state()).rotateRefreshTokens = false;
  const auto third = nlohmann::json::parse(authenticate(refreshGrant(second.at("refresh_token"))).body);
  // With rotation off the reply hands back the very token that was sent.
  EXPECT_EQ(third.at("refresh_token"), second.at("refresh_token"));
}

TEST_F(SignInTest, ScriptedRepliesComeFirstAndEveryRequestIsCounted) {
  const std::string refreshToken = signIn(*service_.state()).issueRefreshToken("u1");
  {
    auto state = service_.state();
    // Replies are taken from the front: the first request gets the 503, the second the invalid
    // grant, and the third is handled for real.
    signIn(*state).script = {SignInReply::unavailable(), SignInReply::invalidGrant()};
  }
  EXPECT_EQ(authenticate(refreshGrant(refreshToken)).status, 503);
  const Sent refused = authenticate(refreshGrant(refreshToken));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), "invalid_grant");
  // Succeeds with the same token, since scripted replies are given before the request is read and
  // so cannot spend it.
  EXPECT_EQ(authenticate(refreshGrant(refreshToken)).status, 200);
  EXPECT_EQ(signIn(*service_.state()).requestCount, 3u);
}

TEST_F(SignInTest, RefusesRequestsOfAnotherShape) {
  const std::string refreshToken = signIn(*service_.state()).issueRefreshToken("u1");
  // This and the next three bodies are copies of a valid refresh grant with a single change, so
  // the refusal can be put down to that change.
  nlohmann::json extraKey = refreshGrant(refreshToken);
  extraKey["scope"] = "all";
  nlohmann::json missingClient = refreshGrant(refreshToken);
  missingClient.erase("client_id");
  nlohmann::json otherClient = refreshGrant(refreshToken);
  otherClient["client_id"] = "client_other";
  nlohmann::json numberValue = refreshGrant(refreshToken);
  numberValue["refresh_token"] = 42;

  const struct {
    const char* name;
    nlohmann::json body;
    std::string contentType;
    std::string error;
  } cases[] = {
      {"unknown key", extraKey, "application/json", "invalid_request"},
      {"missing client", missingClient, "application/json", "invalid_request"},
      {"another client", otherClient, "application/json", "invalid_client"},
      {"number value", numberValue, "application/json", "invalid_request"},
      {"not an object", nlohmann::json::array({"refresh_token"}), "application/json", "invalid_request"},
      {"form body", refreshGrant(refreshToken), "application/x-www-form-urlencoded", "invalid_request"},
      {"password grant", {{"grant_type", "password"}, {"client_id", kClient}}, "application/json",
       "unsupported_grant_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refresh token in these bodies is live throughout, so a wrongly accepted request would
    // answer 200 and also rotate it away.
    const Sent reply = authenticate(c.body, c.contentType);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(errorOf(reply), c.error);
  }
  // None of them spent the refresh token.
  EXPECT_EQ(authenticate(refreshGrant(refreshToken)).status, 200);
}

}  // namespace
}  // namespace vantrel::fake

namespace vantrel::fake {
namespace {

// The browser side of a sign-in: the authorization page and its form.
class AuthorizationPageTest : public SignInTest {
 protected:
  // Runs after the base constructor, so u1 already has the profile whose email the page shows.
  AuthorizationPageTest() { signIn(*service_.state()).browserUser = "u1"; }

  // Joins the fields in the map's order, by name, as in "a=1&b=2". Values are not escaped here, so
  // callers must pass them percent-encoded where needed.
  static std::string query(const std::map<std::string, std::string>& fields) {
    std::string text;
    for (const auto& [name, value] : fields) text += (text.empty() ? "" : "&") + name + "=" + value;
    return text;
  }

  // A valid request that tests alter one field at a time. The state is written encoded and means
  // "st&ate": a service that failed to encode it again in the redirect would split it into two
  // items. The challenge is unpadded base64url and needs no encoding.
  std::map<std::string, std::string> request(const std::string& verifier = "verifier-1") const {
    std::string challenge = codeChallenge(verifier);
    return {{"client_id", kClient},     {"response_type", "code"},          {"provider", "authkit"},
            {"screen_hint", "sign-in"}, {"redirect_uri", "com.vantrel.app://callback"},
            {"state", "st%26ate"},      {"code_challenge", challenge},      {"code_challenge_method", "S256"}};
  }

  Sent page(const std::string& queryText) const {
    return fetch(http::Method::GET, service_.baseURL(FakeHost::signIn) + "/user_management/authorize?" + queryText);
  }
  // Stands in for the page's form, which posts the same items as the query, so both take the text
  // from query().
  Sent post(const std::string& form) const {
    return fetch(http::Method::POST, service_.baseURL(FakeHost::signIn) + "/user_management/authorize", form,
                 {{"Content-Type", "application/x-www-form-urlencoded"}});
  }

  // The code of a redirect to the callback carrying the state "st&ate".
  static std::string codeOf(const Sent& reply) {
    EXPECT_EQ(reply.status, 302) << reply.body;
    const std::string location = reply.headers.get("Location").value_or("");
    const std::string prefix = "com.vantrel.app://callback?code=";
    EXPECT_EQ(location.substr(0, prefix.size()), prefix);
    const std::size_t stateAt = location.find("&state=");
    EXPECT_EQ(location.substr(stateAt), "&state=st%26ate");
    return location.substr(prefix.size(), stateAt - prefix.size());
  }
};

TEST_F(AuthorizationPageTest, TheFormOfThePageRedirectsWithACodeThatOnlyTheVerifierRedeems) {
  // Puts characters with a meaning in HTML into the address, so the page must escape them before
  // showing it.
  signIn(*service_.state()).profiles["u1"].email = "ada<&>@example.test";
  const Sent shown = page(query(request()));
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_NE(shown.body.find("ada&lt;&amp;&gt;@example.test"), std::string::npos);
  EXPECT_NE(shown.body.find("<form method=\"post\""), std::string::npos);
  EXPECT_EQ(signIn(*service_.state()).codes.size(), 0u) << "no code before the user approves";

  const std::string code = codeOf(post(query(request())));
  EXPECT_EQ(errorOf(authenticate(codeGrant(code, "another-verifier"))), "invalid_grant");
  // The wrong verifier has spent the first code, so the right one needs a new code to prove
  // itself.
  const std::string second = codeOf(post(query(request())));
  EXPECT_EQ(authenticate(codeGrant(second, "verifier-1")).status, 200);
}

// A browser on this machine resolves none of the test names: it reaches the
// sign-in page, and the application its token endpoint, as "localhost".
TEST_F(AuthorizationPageTest, TheSignInServiceAnswersAsLocalhost) {
  // Built by hand because the point is the host name; the port is the one the service listens on
  // for its other names too.
  const std::string localhost = "https://localhost:" + std::to_string(service_.port());
  const Sent shown = fetch(http::Method::GET, localhost + "/user_management/authorize?" + query(request()));
  ASSERT_EQ(shown.status, 200) << shown.body;
  const std::string code = codeOf(fetch(http::Method::POST, localhost + "/user_management/authorize",
                                        query(request()), {{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(fetch(http::Method::POST, localhost + "/user_management/authenticate",
                  codeGrant(code, "verifier-1").dump(), {{"Content-Type", "application/json"}})
                .status,
            200);
}

TEST_F(AuthorizationPageTest, InTestModeThePageRedirectsAtOnce) {
  signIn(*service_.state()).approveAtOnce = true;
  // Here the GET itself answers with the redirect that otherwise follows the post of the form.
  const std::string code = codeOf(page(query(request())));
  EXPECT_EQ(authenticate(codeGrant(code, "verifier-1")).status, 200);
}

TEST_F(AuthorizationPageTest, RequestsBreakingTheRulesAreNeverRedirected) {
  // With approval at once, a bad request that slipped through would redirect and issue a code,
  // which the checks below would notice; otherwise it would merely show a page.
  signIn(*service_.state()).approveAtOnce = true;
  const std::vector<std::pair<const char*, std::function<void(std::map<std::string, std::string>&)>>> rows = {
      {"unknown client", [](auto& f) { f["client_id"] = "other"; }},
      {"unregistered redirect", [](auto& f) { f["redirect_uri"] = "https://evil.example/cb"; }},
      {"plain challenge", [](auto& f) { f["code_challenge_method"] = "plain"; }},
      {"short challenge", [](auto& f) { f["code_challenge"] = "abc"; }},
      {"no state", [](auto& f) { f["state"] = ""; }},
      {"token response", [](auto& f) { f["response_type"] = "token"; }},
      {"missing item", [](auto& f) { f.erase("provider"); }},
      {"unknown item", [](auto& f) { f["prompt"] = "none"; }},
  };
  for (const auto& [what, change] : rows) {
    SCOPED_TRACE(what);
    // Starts again from a valid request for each row, so the changes do not add up.
    auto fields = request();
    change(fields);
    const Sent reply = page(query(fields));
    EXPECT_EQ(reply.status, 400);
    EXPECT_FALSE(reply.headers.get("Location"));
  }
  // A map cannot hold a name twice, so the repeated item is appended to the finished text.
  EXPECT_EQ(page(query(request()) + "&state=again").status, 400);
  EXPECT_TRUE(signIn(*service_.state()).codes.empty());
}

TEST_F(AuthorizationPageTest, WithoutAnAccountAtTheBrowserThereIsNothingToApprove) {
  signIn(*service_.state()).browserUser.reset();
  // Sends the approval directly, without the page having offered it: the same post answers 302
  // when a browser user is set, but here gets a plain page and creates no code.
  const Sent reply = post(query(request()));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.find("<form"), std::string::npos);
  EXPECT_TRUE(signIn(*service_.state()).codes.empty());
}

}  // namespace
}  // namespace vantrel::fake
