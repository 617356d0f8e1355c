// The facade: the six reads as rendered on a fake transport, and the whole
// road (authorization, retry, libcurl, TLS) against a loopback HTTPS server.
#include "sync/client/sync_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/url_error.h"
#include "sync/client/client_test_support.h"
#include "sync/client/curl_transport.h"
#include "sync/client/fake_transport.h"
#include "sync/client/retry.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/sync_error.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/test_certificates.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using namespace vantrel::testing;
using loopback::LoopbackServer;
using loopback::RecordedRequest;
using loopback::ScriptedReply;
using loopback::TestCertificates;
using Waits = std::vector<Clock::Duration>;

Url url(const std::string& text) { return *Url::parse(text); }

// A token source that hands out "<prefix>1", then "<prefix>2", ... and logs
// what it was asked with.
struct TokenLog {
  explicit TokenLog(std::string prefix = "t") : prefix(std::move(prefix)) {}

  TokenSource source() {
    return [this](const std::optional<std::string>& rejected, std::stop_token) {
      std::lock_guard lock(mutex);
      calls.push_back(rejected);
      return prefix + std::to_string(calls.size());
    };
  }

  std::string prefix;
  std::mutex mutex;
  std::vector<std::optional<std::string>> calls;
};

// The error `call` throws; fails the test when it throws none.
std::exception_ptr failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "no error";
  return nullptr;
}

template <class E>
E as(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const E& error) {
    return error;
  } catch (...) {
    ADD_FAILURE() << "unexpected error: " << describeError(failure).domain << " "
                  << describeError(failure).description;
  }
  throw std::logic_error("unreachable");
}

class SyncAPIFakeTest : public ::testing::Test {
 protected:
  std::shared_ptr<http::FakeTransport> transport = std::make_shared<http::FakeTransport>();
  TokenLog tokens;
  ManualClock clock;
  SyncAPI api{url("https://api.vantrel.test/v1"), tokens.source(), transport, clock};
};

TEST_F(SyncAPIFakeTest, TheSixReadsSendExactlyTheirQueryItemsAndHeaders) {
  using Position = SyncAPI::ChangePosition;
  struct Row {
    std::function<std::string(const SyncAPI&)> read;  // a field of the record read
    const char* replyJSON;
    std::string operation;
    std::string pathAndQuery;
    bool catalogView;
  };
  const Row rows[] = {
      {[](auto& a) { return a.identity({}).userId; }, kIdentityJSON, "getIdentity", "/me", false},
      {[](auto& a) { return a.workspaceCatalog({}).userId; }, kCatalogJSON, "getWorkspaceCatalog", "/me/workspaces",
       true},
      {[](auto& a) { return a.item("w", "i", false, {}).id; }, kItemJSON, "getItem", "/workspaces/w/items/i", false},
      {[](auto& a) { return a.item("w 1", "i/2", true, {}).id; }, kItemJSON, "getItem",
       "/workspaces/w%201/items/i%2F2?view=provider", false},
      {[](auto& a) { return a.bootstrap("w", std::nullopt, false, {}).watermark; }, kItemPageJSON, "bootstrap",
       "/workspaces/w/bootstrap", false},
      {[](auto& a) { return a.bootstrap("w", std::nullopt, true, {}).watermark; }, kItemPageJSON, "bootstrap",
       "/workspaces/w/bootstrap?view=provider", false},
      {[](auto& a) { return a.bootstrap("w", "p 1", true, {}).watermark; }, kItemPageJSON, "bootstrap",
       "/workspaces/w/bootstrap?pageToken=p%201&view=provider", false},
      {[](auto& a) { return a.changes("w", Position::cursor("c1"), {}).cursor; }, kChangePageJSON, "getChanges",
       "/workspaces/w/changes?cursor=c1", false},
      {[](auto& a) { return a.changes("w", Position::page("p1"), {}).cursor; }, kChangePageJSON, "getChanges",
       "/workspaces/w/changes?pageToken=p1", false},
      {[](auto& a) { return a.children("w", "i", std::nullopt, {}).watermark; }, kItemPageJSON, "listChildren",
       "/workspaces/w/items/i/children", false},
      {[](auto& a) { return a.children("w", "i", "p1", {}).watermark; }, kItemPageJSON, "listChildren",
       "/workspaces/w/items/i/children?pageToken=p1", false},
  };
  for (const Row& row : rows) {
    transport->enqueue(200, jsonHeaders(), row.replyJSON);
    EXPECT_FALSE(row.read(api).empty()) << row.pathAndQuery;
    const auto sent = transport->sent().back();
    EXPECT_EQ(sent.operationId, row.operation);
    EXPECT_EQ(sent.request.method, http::Method::GET);
    EXPECT_EQ(sent.url, "https://api.vantrel.test/v1" + row.pathAndQuery);
    EXPECT_FALSE(sent.body) << row.pathAndQuery;
    std::vector<http::HeaderField> headers = {{"Accept", "application/json"},
                                              {"Vantrel-Share-Metadata", "1"},
                                              {"Authorization", "Bearer t" + std::to_string(tokens.calls.size())}};
    if (row.catalogView) headers.insert(headers.begin(), {"Vantrel-Catalog-View", "provider"});
    EXPECT_EQ(sent.request.headers.fields(), headers) << row.pathAndQuery;
  }
  EXPECT_EQ(transport->sent().size(), std::size(rows));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(SyncAPIFakeTest, ATemporaryFailureIsSentThreeTimesThenThrownUnwrapped) {
  for (int i = 0; i < 3; ++i) transport->enqueue(503);
  const auto failure = failureOf([&] { api.item("w", "i", false, {}); });
  EXPECT_EQ(as<SyncError>(failure),
            SyncError::api(503, SyncError::ServiceCode::temporary_failure, "Sync failed (temporary_failure)."));
  EXPECT_EQ(transport->sent().size(), 3u);
  EXPECT_EQ(clock.sleeps(), (Waits{300ms, 600ms}));
}

TEST_F(SyncAPIFakeTest, OtherFailuresComeOutUnwrappedAfterOneAttempt) {
  transport->enqueue(200, jsonHeaders(), R"({"workspaces":[]})");
  EXPECT_EQ(as<DecodingError>(failureOf([&] { api.identity({}); })).kind(), DecodingError::Kind::keyNotFound);

  const SyncAPI signedOut(url("https://api.vantrel.test/v1"),
                          [](const auto&, std::stop_token) -> std::string { throw SyncError::signInRequired(); },
                          transport, clock);
  EXPECT_EQ(as<SyncError>(failureOf([&] { signedOut.workspaceCatalog({}); })), SyncError::signInRequired());
  EXPECT_EQ(transport->sent().size(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(SyncAPI, ValuesBuiltForTheServerShareTheProcessWideSession) {
  const SyncAPI first(url("https://api.vantrel.test/v1/"), [](const auto&, std::stop_token) { return "a"; });
  const SyncAPI second(url("https://api.vantrel.test/v1"), [](const auto&, std::stop_token) { return "b"; });
  const auto sessionOf = [](const SyncAPI& api) {
    const auto* transport = dynamic_cast<const http::CurlTransport*>(&api.client().runtime().transport());
    return transport ? transport->session().get() : nullptr;
  };
  EXPECT_EQ(sessionOf(first), http::apiSession().get());
  EXPECT_EQ(sessionOf(second), http::apiSession().get());
  EXPECT_EQ(first.client().runtime().serverURL(), "https://api.vantrel.test/v1/");
  EXPECT_EQ(first.client().runtime().middlewares().size(), 1u);
  EXPECT_THROW(SyncAPI(url("https://api.vantrel.test/v1"), TokenSource{}), std::invalid_argument);
}

class SyncAPILoopbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() { delete certificates_; }

  static std::shared_ptr<const http::CurlSession> session(std::chrono::milliseconds requestTimeout = 30s) {
    http::CurlSession::Options options;
    options.extraCertificateAuthorities = certificates_->authorityFile();
    options.requestTimeout = requestTimeout;
    return std::make_shared<http::CurlSession>(options);
  }

  SyncAPI api(TokenSource token, std::shared_ptr<const http::CurlSession> over, std::string server = {}) {
    if (server.empty()) server = this->server.url() + "/v1";
    return SyncAPI(url(server), std::move(token), std::make_shared<http::CurlTransport>(std::move(over)), clock);
  }

  static ScriptedReply stalled() {
    ScriptedReply reply = ScriptedReply::json(200, kIdentityJSON);
    reply.stallBeforeHead = 60s;
    return reply;
  }

  static TestCertificates* certificates_;
  LoopbackServer server{*certificates_};
  ManualClock clock;
  TokenLog tokens;
};

TestCertificates* SyncAPILoopbackTest::certificates_ = nullptr;

TEST_F(SyncAPILoopbackTest, A401IsSentOnceMoreWithTheRefreshedTokenAndTheSameKeyAndBody) {
  server.enqueue(ScriptedReply::json(401, errorJSON("invalid_token")));
  server.enqueue(ScriptedReply::json(200, kItemJSON));
  const auto item = api(tokens.source(), session())
                        .client()
                        .createFolder({.path = {"w"},
                                       .headers = {"3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
                                       .body = {{.itemId = "f1", .parentId = "r", .name = "N"}}},
                                      {})
                        .ok()
                        .body.json;
  EXPECT_EQ(item.id, "i1");
  EXPECT_EQ(tokens.calls, (std::vector<std::optional<std::string>>{std::nullopt, "t1"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t1");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer t2");
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/workspaces/w/folders");
    EXPECT_EQ(request.header("Idempotency-Key"), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(request.header("Vantrel-Share-Metadata"), "1");
    EXPECT_EQ(request.headerCount("Authorization"), 1u);
    EXPECT_EQ(request.body, requests[0].body);
  }
  EXPECT_EQ(requests[0].body, "{\n  \"itemId\": \"f1\",\n  \"name\": \"N\",\n  \"parentId\": \"r\"\n}");
}

TEST_F(SyncAPILoopbackTest, RefusedRepliesBecomeSyncErrorsWithoutRetryOrRedirect) {
  server.enqueue(ScriptedReply::json(401, errorJSON("invalid_token")));
  server.enqueue(ScriptedReply::json(401, errorJSON("invalid_token")));
  server.enqueue(ScriptedReply{302, {{"Location", server.url() + "/v1/me"}}, "", 0ms, std::nullopt});
  const SyncAPI client = api(tokens.source(), session());

  EXPECT_EQ(as<SyncError>(failureOf([&] { client.identity({}); })), SyncError::signInRequired());
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(tokens.calls.size(), 2u);

  const auto redirected = as<SyncError>(failureOf([&] { client.workspaceCatalog({}); }));
  EXPECT_EQ(redirected, SyncError::invalidResponse("Sync returned HTTP 302 without a Vantrel error."));
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests().back().target, "/v1/me/workspaces");
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(SyncAPILoopbackTest, AStalledReplyTimesOutAndIsSentAgainAfter300And600Milliseconds) {
  server.enqueue(stalled());
  server.enqueue(stalled());
  server.enqueue(ScriptedReply::json(200, kIdentityJSON));
  // Long enough for a TLS handshake on a loaded machine, short enough to keep
  // the two stalls quick.
  EXPECT_EQ(api(tokens.source(), session(1s)).identity({}).userId, "u1");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(clock.sleeps(), (Waits{300ms, 600ms}));
}

TEST_F(SyncAPILoopbackTest, ARefusedConnectionIsOfflineAndNotRetried) {
  int closedPort = 0;
  {
    const LoopbackServer gone(*certificates_);
    closedPort = gone.port();
  }
  const SyncAPI unreachable = api(tokens.source(), session(), "https://127.0.0.1:" + std::to_string(closedPort) + "/v1");
  const auto failure = failureOf([&] { unreachable.identity({}); });
  EXPECT_EQ(as<URLError>(failure).urlCode(), URLError::cannotConnectToHost);
  EXPECT_TRUE(isOfflineError(failure));
  EXPECT_EQ(tokens.calls.size(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(SyncAPILoopbackTest, AStopRequestEndsAStalledTransfer) {
  server.enqueue(stalled());
  const SyncAPI client = api(tokens.source(), session());
  std::stop_source stop;
  std::exception_ptr outcome;
  std::thread caller([&] { outcome = failureOf([&] { client.identity(stop.get_token()); }); });
  ASSERT_TRUE(server.waitForRequests(1, 30s));
  stop.request_stop();
  caller.join();
  // Neither the 60 s stall nor the 30 s time-out ended it: the stop did.
  EXPECT_TRUE(isCancellation(outcome)) << describeError(outcome).description;
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(SyncAPILoopbackTest, TwoValuesShareOneSessionAndEachSendsItsOwnToken) {
  server.addHandler([](const RecordedRequest&) { return std::optional(ScriptedReply::json(200, kIdentityJSON)); });
  const auto shared = session();
  TokenLog otherTokens("u");
  const SyncAPI first = api(tokens.source(), shared);
  const SyncAPI second = api(otherTokens.source(), shared);
  {
    std::jthread a([&] { first.identity({}); });
    std::jthread b([&] { second.identity({}); });
  }
  std::multiset<std::string> sent;
  for (const auto& request : server.requests()) sent.insert(request.header("Authorization").value_or(""));
  EXPECT_EQ(sent, (std::multiset<std::string>{"Bearer t1", "Bearer u1"}));
}

TEST_F(SyncAPILoopbackTest, APostWithoutABodySendsLengthZeroAndNoContentType) {
  server.addHandler([](const RecordedRequest& request) {
    return std::optional(ScriptedReply::json(200, request.path().ends_with("abort") ? kAbortReceiptJSON : kItemJSON));
  });
  const SyncAPI facade = api(tokens.source(), session());
  const Client& client = facade.client();
  EXPECT_TRUE(client.abortUpload({.path = {"w", "u"}}, {}).ok().body.json.aborted);
  client.finalizeUpload({.path = {"w", "u"}, .headers = {"k17"}}, {});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Length"), "0");
    EXPECT_FALSE(request.header("Content-Type"));
    EXPECT_TRUE(request.body.empty());
  }
  EXPECT_FALSE(requests[0].header("Idempotency-Key"));
  EXPECT_EQ(requests[1].header("Idempotency-Key"), "k17");
}

}  // namespace
}  // namespace vantrel
