/*
 * Runs the token client against a scripted local server and compares what it sends, returns and
 * throws. Tests queue replies on the fixture's server, call the client, then count the recorded
 * requests to tell one attempt from several. Waits are read from the fixture's clock, while the
 * cancellation and time-out tests pass in changed copies of the services. The last test stands
 * apart and checks the limits of the standard services.
 */
#include "sync/account/workos_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>

#include "platform/base/url_error.h"
#include "sync/account/session_test_support.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/json_test_support.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using loopback::ScriptedReply;
using ServiceCode = SyncError::ServiceCode;

// The tokens that a granted reply carries and that a successful call must return unchanged.
const Tokens kGranted{"new.access.token", "new-refresh", std::nullopt};

// Repeats the wording of the client instead of sharing it, so the expected value does not follow a
// change there.
SyncError authenticationFailed(int status) {
  return SyncError::invalidResponse("WorkOS could not complete authentication (HTTP " + std::to_string(status) + ").");
}

SyncError temporarilyUnavailable(int status) {
  return SyncError::api(status, ServiceCode::temporary_failure, "Sign-in service temporarily unavailable.");
}

// Each test gets its own fixture object, so queued replies, recorded requests and recorded waits
// do not carry over between tests.
class WorkOSTest : public ::testing::Test {
 protected:
  // Builds a new client on each call, which is enough because the client keeps nothing between
  // calls.
  WorkOS client() const { return WorkOS("client_01HV", net.services); }
  std::vector<loopback::RecordedRequest> tokenRequests() const { return net.requestsTo(WorkOS::kTokenPath); }

  testing::NetworkFixture net;
};

// The caller passes a client_id of its own, "forged", to show that authenticate overwrites it
// rather than keeping the first value.
TEST_F(WorkOSTest, SendsOneFlatJSONGrantWithItsOwnClientID) {
  net.server.enqueue(testing::grantedReply(kGranted));
  const Tokens tokens =
      client().authenticate({{"grant_type", "authorization_code"}, {"code", "c-1"}, {"client_id", "forged"}}, {});
  EXPECT_EQ(tokens, kGranted);

  const auto requests = tokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/user_management/authenticate");
  EXPECT_EQ(request.header("Host"), testing::kSignInHost);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The request identifies the client only in the body, so neither header may appear.
  EXPECT_EQ(request.headerCount("Authorization"), 0u);
  EXPECT_EQ(request.headerCount("Cookie"), 0u);
  EXPECT_EQ(json::Json::parse(request.body),
            (json::Json{{"grant_type", "authorization_code"}, {"code", "c-1"}, {"client_id", "client_01HV"}}));
}

// One row per kind of answer. The pairs that differ in one point matter most: invalid_grant is a
// refusal with 400 or 401 but not with 403, and the same word inside a JSON array is no refusal.
TEST_F(WorkOSTest, MapsEveryKindOfAnswer) {
  const struct {
    const char* what;
    ScriptedReply reply;
    std::optional<SyncError> error;  // none: the tokens are returned
  } cases[] = {
      {"granted", testing::grantedReply(kGranted), std::nullopt},
      {"408", ScriptedReply::json(408, "{}"), temporarilyUnavailable(408)},
      {"429", ScriptedReply::json(429, "{}"), temporarilyUnavailable(429)},
      {"500", ScriptedReply::json(500, "{}"), temporarilyUnavailable(500)},
      {"502", testing::reply(502, "bad gateway"), temporarilyUnavailable(502)},
      {"503", ScriptedReply::json(503, "{}"), temporarilyUnavailable(503)},
      {"504", ScriptedReply::json(504, "{}"), temporarilyUnavailable(504)},
      {"401 invalid grant as error", ScriptedReply::json(401, R"({"error":"invalid_grant"})"),
       SyncError::signInRequired()},
      {"400 invalid grant as code", ScriptedReply::json(400, R"({"code":"invalid_grant","message":"x"})"),
       SyncError::signInRequired()},
      {"401 another error", ScriptedReply::json(401, R"({"error":"invalid_request"})"), authenticationFailed(401)},
      {"400 not JSON", testing::reply(400, "<html>bad</html>"), authenticationFailed(400)},
      {"400 JSON array", ScriptedReply::json(400, R"(["invalid_grant"])"), authenticationFailed(400)},
      {"403 invalid grant", ScriptedReply::json(403, R"({"error":"invalid_grant"})"), authenticationFailed(403)},
      {"302 is not followed", testing::reply(302, "", {{"Location", "https://signin.vantrel.test/elsewhere"}}),
       authenticationFailed(302)},
      {"418", ScriptedReply::json(418, "{}"), authenticationFailed(418)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server's record grows over all rows, so each row compares with the count taken just
    // before it.
    const std::size_t before = net.server.requests().size();
    net.server.enqueue(c.reply);
    try {
      EXPECT_EQ(client().authenticate({{"grant_type", "refresh_token"}, {"refresh_token", "r"}}, {}), kGranted);
      // Reached only when the call returned, which is right only for the row without an expected
      // error.
      EXPECT_FALSE(c.error) << "no error thrown";
    } catch (const SyncError& error) {
      // Guards the dereference below. A failed assertion here returns from the test, so the
      // remaining rows do not run.
      ASSERT_TRUE(c.error) << error.description();
      EXPECT_TRUE(error == *c.error) << error.description();
    }
    // Exactly one more request shows that temporary statuses are not retried here and that the 302
    // is not followed.
    EXPECT_EQ(net.server.requests().size(), before + 1);
  }
}

// The body is valid JSON with status 200 but holds the access token alone, so the failure comes
// from decoding and not from the status.
TEST_F(WorkOSTest, AGrantedAnswerThatIsNotTokensIsADecodingError) {
  net.server.enqueue(ScriptedReply::json(200, R"({"access_token":"a"})"));
  EXPECT_THROW(client().authenticate({{"grant_type", "refresh_token"}}, {}), DecodingError);
}

TEST_F(WorkOSTest, AGrantedAnswerThatIsNotJSONKeepsItsTokensOutOfTheError) {
  // Form-encoded text instead of JSON. Both token values end in "secret", so one search below
  // covers them both.
  net.server.enqueue(testing::reply(200, "access_token=access-secret&refresh_token=refresh-secret"));
  try {
    client().authenticate({{"grant_type", "refresh_token"}, {"refresh_token", "r"}}, {});
    ADD_FAILURE() << "no error thrown";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    // Searches the text of the described error, since a parser message that quotes its input would
    // carry the tokens along.
    EXPECT_EQ(testing::everyText(describeError(std::current_exception())).find("secret"), std::string::npos);
  }
}

// The first failure has attempt 0 and waits 250 ms, the second has attempt 1 and waits 500 ms, and
// the third attempt succeeds. Two different statuses show that the wait depends on the attempt and
// not on the answer.
TEST_F(WorkOSTest, RefreshRetriesTransientFailuresTwiceWithGrowingWaits) {
  net.server.enqueue(ScriptedReply::json(503, "{}"));
  net.server.enqueue(ScriptedReply::json(429, "{}"));
  net.server.enqueue(testing::grantedReply(kGranted));
  EXPECT_EQ(client().refresh("old-refresh", {}), kGranted);
  EXPECT_EQ(net.clock.sleeps(), (std::vector<Clock::Duration>{250ms, 500ms}));

  const auto requests = tokenRequests();
  ASSERT_EQ(requests.size(), 3u);
  // A retry must repeat the whole grant with the same refresh token.
  for (const auto& request : requests) {
    EXPECT_EQ(json::Json::parse(request.body),
              (json::Json{{"grant_type", "refresh_token"}, {"refresh_token", "old-refresh"}, {"client_id", "client_01HV"}}));
  }
}

TEST_F(WorkOSTest, RefreshGivesUpAfterThreeAttempts) {
  // One reply more than the attempts allowed, so a fourth attempt would be answered and show up in
  // the count below.
  for (int i = 0; i < 4; ++i) net.server.enqueue(ScriptedReply::json(503, "{}"));
  try {
    client().refresh("r", {});
    ADD_FAILURE() << "refresh succeeded";
  } catch (const SyncError& error) {
    EXPECT_TRUE(error == temporarilyUnavailable(503));
  }
  EXPECT_EQ(tokenRequests().size(), 3u);
}

// Neither a refused grant nor a 418 maps to temporary_failure, so isRetryable returns false and
// the first error leaves the loop.
TEST_F(WorkOSTest, RefreshEndsAtOnceOnARefusalOrAnUnexpectedAnswer) {
  for (const ScriptedReply& reply : {testing::refusedGrant(), ScriptedReply::json(418, "{}")}) {
    const std::size_t before = tokenRequests().size();
    net.server.enqueue(reply);
    EXPECT_THROW(client().refresh("r", {}), SyncError);
    EXPECT_EQ(tokenRequests().size(), before + 1);
  }
  // Checked after both replies: no wait was started for either.
  EXPECT_TRUE(net.clock.sleeps().empty());
}

TEST_F(WorkOSTest, RefreshRetriesALostConnection) {
  ScriptedReply dropped = testing::grantedReply(kGranted);
  // The connection ends inside the body, so the attempt fails in the transfer although a granting
  // reply had begun. The second, whole reply serves the retry.
  dropped.dropAfterBodyBytes = 3;
  net.server.enqueue(dropped);
  net.server.enqueue(testing::grantedReply(kGranted));
  EXPECT_EQ(client().refresh("r", {}), kGranted);
  EXPECT_EQ(tokenRequests().size(), 2u);
}

// A clock on which the caller is cancelled as soon as it starts to wait.
class CancellingClock final : public Clock {
 public:
  // Keeps a reference, so the stop source must outlive the clock.
  explicit CancellingClock(std::stop_source& source) : source_(source) {}
  TimePoint now() const override { return Clock::system().now(); }
  void sleepFor(Duration duration, std::stop_token stop) override {
    // The stop comes before the wait is handed on, so the system clock receives a token that is
    // already stopped and the test does not depend on timing.
    source_.request_stop();
    Clock::system().sleepFor(duration, stop);
  }

 private:
  std::stop_source& source_;
};

TEST_F(WorkOSTest, ACancelledWaitSendsNothingMore) {
  std::stop_source stop;
  CancellingClock clock(stop);
  AccountServices services = net.services;
  // The services hold a plain pointer to the clock, so the clock must live until refresh has
  // ended. Only the local copy changes, not the fixture's services.
  services.clock = &clock;
  net.server.enqueue(ScriptedReply::json(503, "{}"));
  // The 503 is retryable, so refresh enters the wait, and the cancellation thrown there ends it
  // before a second request.
  EXPECT_THROW(WorkOS("client_01HV", services).refresh("r", stop.get_token()), CancellationError);
  EXPECT_EQ(tokenRequests().size(), 1u);
}

TEST_F(WorkOSTest, AuthenticateMakesOneAttemptAlsoWhenItTimesOut) {
  AccountServices services = net.services;
  // Shorter limits than the standard ones keep the test quick: the reply stalls for 10 s, well
  // past both 1.5 s and 2 s.
  services.signInSession = std::make_shared<const http::CurlSession>(services.sessionOptions(1500ms, 2s));
  ScriptedReply stalled = testing::grantedReply(kGranted);
  stalled.stallBeforeHead = 10s;
  net.server.enqueue(stalled);
  try {
    WorkOS("client_01HV", services).authenticate({{"grant_type", "authorization_code"}, {"code", "c"}}, {});
    ADD_FAILURE() << "no time-out";
  } catch (const URLError& error) {
    EXPECT_EQ(error.urlCode(), URLError::timedOut);
  }
  // A time-out is an error that refresh would retry, so the single request shows that the retry
  // belongs to refresh alone.
  EXPECT_EQ(tokenRequests().size(), 1u);
}

TEST(SignInServices, UseTheSignInServiceTimeLimits) {
  const AccountServices& services = AccountServices::standard();
  EXPECT_EQ(services.signInServiceURL, "https://api.workos.com");
  EXPECT_EQ(services.signInSession->options().requestTimeout, 5s);
  EXPECT_EQ(services.signInSession->options().resourceTimeout, 6s);
  EXPECT_EQ(services.pushSession->options().resourceTimeout, 8s);
  // Both calls must return the same object, so callers may keep the reference.
  EXPECT_EQ(&AccountServices::standard(), &services);
}

}  // namespace
}  // namespace vantrel
