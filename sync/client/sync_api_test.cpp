// The facade: the reads as rendered on a fake transport, every write and
// transfer request on the wire, and the whole road (authorization, retry,
// libcurl, TLS) against a loopback HTTPS server.
#include "sync/client/sync_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/base/manual_clock.h"
#include "platform/base/url_error.h"
#include "sync/client/client_test_support.h"
#include "sync/client/curl_transport.h"
#include "sync/client/fake_transport.h"
#include "sync/client/retry.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/json_coding.h"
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

// Precondition: the text must parse, because the result is dereferenced unchecked. The tests pass
// literals or addresses built from a loopback server's own host and port.
Url url(const std::string& text) { return *Url::parse(text); }

// A token source that hands out "<prefix>1", then "<prefix>2", ... and logs
// what it was asked with.
struct TokenLog {
  explicit TokenLog(std::string prefix = "t") : prefix(std::move(prefix)) {}

  // The returned function captures this log by pointer, so the log must outlive every SyncAPI
  // built on it. The token's number is the count of calls including the current one: the first ask
  // yields "t1", the second "t2", whatever was rejected.
  TokenSource source() {
    return [this](const std::optional<std::string>& rejected, std::stop_token) {
      // Held until the count has been read, so two threads asking at once can't be given the same
      // number.
      std::lock_guard lock(mutex);
      calls.push_back(rejected);
      return prefix + std::to_string(calls.size());
    };
  }

  std::string prefix;
  // Guards calls inside source(). The tests read calls without it, which is sound because they do
  // so after the API call that fills the log has returned.
  std::mutex mutex;
  // One entry per ask, in order: nullopt when no token was rejected, otherwise the token the
  // service turned down.
  std::vector<std::optional<std::string>> calls;
};

// The error `call` throws; fails the test when it throws none.
std::exception_ptr failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    // The exception pointer keeps the original object and its dynamic type alive after the handler
    // ends, so it can be stored, carried out of another thread and examined by as().
    return std::current_exception();
  }
  // ADD_FAILURE marks the test failed but does not leave the function, so a caller still gets
  // control back, with a null pointer.
  ADD_FAILURE() << "no error";
  return nullptr;
}

// Gets at the typed error by throwing it again and catching it as E. An object derived from E
// matches too, and comes back as a plain E copy, since the result is returned by value.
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
  // Reached after a mismatch was recorded above. There is no E to return then, so the throw
  // abandons the rest of the test body instead of comparing a made-up value.
  throw std::logic_error("unreachable");
}

// GoogleTest builds a fresh fixture for each test, so token numbers, sent requests and recorded
// waits start from zero every time.
class SyncAPIFakeTest : public ::testing::Test {
 protected:
  // Shared with the api member, so a test can queue replies before a call and look at what was
  // sent after it.
  std::shared_ptr<http::FakeTransport> transport = std::make_shared<http::FakeTransport>();
  TokenLog tokens;
  ManualClock clock;
  // Must stay the last member: its initializer uses the three above, and it keeps a pointer to
  // clock and a token function pointing at tokens. Members are destroyed in reverse order, so api
  // goes first.
  SyncAPI api{url("https://api.vantrel.test/v1"), tokens.source(), transport, clock};
};

TEST_F(SyncAPIFakeTest, TheSixReadsSendExactlyTheirQueryItemsAndHeaders) {
  using Position = SyncAPI::ChangePosition;
  struct Row {
    // Returning one string field lets reads with different record types share a signature. A
    // non-empty result also shows that the 200 body was decoded into the record.
    std::function<std::string(const SyncAPI&)> read;  // a field of the record read
    const char* replyJSON;
    std::string operation;
    std::string pathAndQuery;
    bool catalogView;
  };
  // The rows with odd characters pin the encoding: workspace "w 1" becomes "w%201", item "i/2"
  // becomes "i%2F2" and so stays one segment, and page "p 1" becomes "p%201" in the query. With
  // both query items present, "pageToken" must come before "view".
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
    // The reply is queued before the read, and the read runs before sent().back() is taken, so
    // each row examines its own request.
    transport->enqueue(200, jsonHeaders(), row.replyJSON);
    EXPECT_FALSE(row.read(api).empty()) << row.pathAndQuery;
    const auto sent = transport->sent().back();
    EXPECT_EQ(sent.operationId, row.operation);
    EXPECT_EQ(sent.request.method, http::Method::GET);
    EXPECT_EQ(sent.url, "https://api.vantrel.test/v1" + row.pathAndQuery);
    EXPECT_FALSE(sent.body) << row.pathAndQuery;
    // The comparison covers the complete list in order, so an extra, missing or moved header
    // fails. The expected token number comes from the log, so the request must carry the token
    // handed out last; with one ask per read, the eleventh row expects "Bearer t11".
    std::vector<http::HeaderField> headers = {{"Accept", "application/json"},
                                              {"Vantrel-Share-Metadata", "1"},
                                              {"Authorization", "Bearer t" + std::to_string(tokens.calls.size())}};
    // The operation's own header comes ahead of "Accept" and of what the authorization step adds,
    // hence the insertion at the front.
    if (row.catalogView) headers.insert(headers.begin(), {"Vantrel-Catalog-View", "provider"});
    EXPECT_EQ(sent.request.headers.fields(), headers) << row.pathAndQuery;
  }
  // One request per row overall: no read was repeated.
  EXPECT_EQ(transport->sent().size(), std::size(rows));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(SyncAPIFakeTest, ATemporaryFailureIsSentThreeTimesThenThrownUnwrapped) {
  // Three replies match the limit of three sends. They carry no body, so the temporary_failure
  // code expected below has to be derived from the status alone.
  for (int i = 0; i < 3; ++i) transport->enqueue(503);
  const auto failure = failureOf([&] { api.item("w", "i", false, {}); });
  EXPECT_EQ(as<SyncError>(failure),
            SyncError::api(503, SyncError::ServiceCode::temporary_failure, "Sync failed (temporary_failure)."));
  EXPECT_EQ(transport->sent().size(), 3u);
  // Three sends leave two gaps, so two waits: 300 ms after the first failure and 600 ms after the
  // second. Nothing is waited after the last one, which is thrown.
  EXPECT_EQ(clock.sleeps(), (Waits{300ms, 600ms}));
}

TEST_F(SyncAPIFakeTest, OtherFailuresComeOutUnwrappedAfterOneAttempt) {
  // A 200 whose body lacks a key that the identity record requires. The decoding error must come
  // out as its own type, and asking again is pointless because the reply itself was a success.
  transport->enqueue(200, jsonHeaders(), R"({"workspaces":[]})");
  EXPECT_EQ(as<DecodingError>(failureOf([&] { api.identity({}); })).kind(), DecodingError::Kind::keyNotFound);

  // Here the token source itself fails, so the error arises before the request reaches the
  // transport. No reply is queued for this call.
  const SyncAPI signedOut(url("https://api.vantrel.test/v1"),
                          [](const auto&, std::stop_token) -> std::string { throw SyncError::signInRequired(); },
                          transport, clock);
  EXPECT_EQ(as<SyncError>(failureOf([&] { signedOut.workspaceCatalog({}); })), SyncError::signInRequired());
  // The single request is the one from the decoding case above; the signed-out call added none.
  EXPECT_EQ(transport->sent().size(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(SyncAPIFakeTest, TheServerURLIsKeptAsGiven) {
  const SyncAPI slashed(url("https://api.vantrel.test/v1/"), tokens.source(), transport, clock);
  transport->enqueue(200, jsonHeaders(), kIdentityJSON);
  slashed.identity({});
  // The trailing slash of the server URL must not double up: "/v1/" plus "/me" gives "/v1/me", not
  // "/v1//me".
  EXPECT_EQ(transport->sent().back().url, "https://api.vantrel.test/v1/me");
}

TEST(SyncAPI, ValuesBuiltForTheServerShareTheProcessWideSession) {
  const SyncAPI first(url("https://api.vantrel.test/v1/"), [](const auto&, std::stop_token) { return "a"; });
  const SyncAPI second(url("https://api.vantrel.test/v1"), [](const auto&, std::stop_token) { return "b"; });
  // Yields the raw session pointer so the checks below compare identity, not equal settings. A
  // transport of another kind gives null.
  const auto sessionOf = [](const SyncAPI& api) {
    const auto* transport = dynamic_cast<const http::CurlTransport*>(&api.transport());
    return transport ? transport->session().get() : nullptr;
  };
  EXPECT_EQ(sessionOf(first), http::apiSession().get());
  EXPECT_EQ(sessionOf(second), http::apiSession().get());
  // An empty token function is refused at construction, so the mistake surfaces there and not at
  // the first request.
  EXPECT_THROW(SyncAPI(url("https://api.vantrel.test/v1"), TokenSource{}), std::invalid_argument);
}

// The certificates are made once and shared by the whole suite, while the server, clock and token
// log are new for each test, so request counts never carry over from one test to the next.
class SyncAPILoopbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() { delete certificates_; }

  static std::shared_ptr<const http::CurlSession> session(std::chrono::milliseconds requestTimeout = 30s) {
    http::CurlSession::Options options;
    // The loopback server's certificate comes from the test authority, so the session has to be
    // told to trust that authority for the TLS handshake to succeed.
    options.extraCertificateAuthorities = certificates_->authorityFile();
    options.requestTimeout = requestTimeout;
    return std::make_shared<http::CurlSession>(options);
  }

  // Each call wraps the session in a new CurlTransport, so two values can have separate transports
  // over one shared session. The result points at this fixture's clock, and must not outlive it.
  SyncAPI api(TokenSource token, std::shared_ptr<const http::CurlSession> over, std::string server = {}) {
    // The parameter hides the fixture's server member, hence the explicit this. An empty string
    // selects the fixture's own server.
    if (server.empty()) server = this->server.url() + "/v1";
    return SyncAPI(url(server), std::move(token), std::make_shared<http::CurlTransport>(std::move(over)), clock);
  }

  static ScriptedReply stalled() {
    ScriptedReply reply = ScriptedReply::json(200, kIdentityJSON);
    // Longer than both time-outs used here, 1 s and the default 30 s, so a call that meets this
    // reply ends through its time-out or a stop request, not through the reply.
    reply.stallBeforeHead = 60s;
    return reply;
  }

  static TestCertificates* certificates_;
  // Dereferencing the pointer here is valid because SetUpTestSuite runs before the first fixture
  // is constructed.
  LoopbackServer server{*certificates_};
  ManualClock clock;
  TokenLog tokens;
};

TestCertificates* SyncAPILoopbackTest::certificates_ = nullptr;

TEST_F(SyncAPILoopbackTest, A401IsSentOnceMoreWithTheRefreshedTokenAndTheSameKeyAndBody) {
  server.enqueue(ScriptedReply::json(401, errorJSON("invalid_token")));
  server.enqueue(ScriptedReply::json(200, kItemJSON));
  const auto item = api(tokens.source(), session())
                        .createFolder("w", "3F2504E0-4F89-11D3-9A0C-0305E82C3301",
                                      {.itemId = "f1", .parentId = "r", .name = "N"}, {});
  EXPECT_EQ(item.id, "i1");
  // The first ask has nothing to reject and yields "t1". After the 401 the source is asked again
  // with "t1" named as rejected, and yields "t2" for the second send.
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
    // The refreshed token must replace the old header; adding a second one would leave both tokens
    // in the request.
    EXPECT_EQ(request.headerCount("Authorization"), 1u);
    EXPECT_EQ(request.body, requests[0].body);
  }
  // The exact bytes matter here: two-space indentation and keys in alphabetical order, so "name"
  // precedes "parentId" although the record is filled in the other order.
  EXPECT_EQ(requests[0].body, "{\n  \"itemId\": \"f1\",\n  \"name\": \"N\",\n  \"parentId\": \"r\"\n}");
}

TEST_F(SyncAPILoopbackTest, RefusedRepliesBecomeSyncErrorsWithoutRetryOrRedirect) {
  server.enqueue(ScriptedReply::json(401, errorJSON("invalid_token")));
  server.enqueue(ScriptedReply::json(401, errorJSON("invalid_token")));
  // The redirect points at a path on this same server, so following it would show up as one more
  // recorded request.
  server.enqueue(ScriptedReply{302, {{"Location", server.url() + "/v1/me"}}, "", 0ms, std::nullopt});
  const SyncAPI client = api(tokens.source(), session());

  EXPECT_EQ(as<SyncError>(failureOf([&] { client.identity({}); })), SyncError::signInRequired());
  // Two 401s use up both tries: the first leads to a refreshed token, the second ends the call as
  // signInRequired with no third send.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(tokens.calls.size(), 2u);

  const auto redirected = as<SyncError>(failureOf([&] { client.workspaceCatalog({}); }));
  EXPECT_EQ(redirected, SyncError::invalidResponse("Sync returned HTTP 302 without a Vantrel error."));
  // Two requests from the identity call plus one from the catalog call. A followed redirect would
  // make it four, and the last target would be "/v1/me".
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests().back().target, "/v1/me/workspaces");
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(SyncAPILoopbackTest, AStalledReplyTimesOutAndIsSentAgainAfter300And600Milliseconds) {
  // With the 1 s time-out of this test's session, both stalled sends fail by time-out, and the
  // third send gets the real reply.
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
    // Starting a server and letting it go out of scope gives a port number that was just valid and
    // on which nothing listens any more.
    const LoopbackServer gone(*certificates_);
    closedPort = gone.port();
  }
  const SyncAPI unreachable = api(tokens.source(), session(), "https://127.0.0.1:" + std::to_string(closedPort) + "/v1");
  const auto failure = failureOf([&] { unreachable.identity({}); });
  EXPECT_EQ(as<URLError>(failure).urlCode(), URLError::cannotConnectToHost);
  EXPECT_TRUE(isOfflineError(failure));
  // The one ask shows that authorization ran before the connection was tried, and that no second
  // attempt asked for another token.
  EXPECT_EQ(tokens.calls.size(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(SyncAPILoopbackTest, AStopRequestEndsAStalledTransfer) {
  server.enqueue(stalled());
  const SyncAPI client = api(tokens.source(), session());
  std::stop_source stop;
  std::exception_ptr outcome;
  // The call blocks until it is stopped, so it runs on its own thread. failureOf catches inside
  // that thread, because an exception escaping a std::thread function would terminate the process.
  std::thread caller([&] { outcome = failureOf([&] { client.identity(stop.get_token()); }); });
  // Waits until the request has arrived, so the stop hits a transfer in progress and not a call
  // that has yet to start.
  ASSERT_TRUE(server.waitForRequests(1, 30s));
  stop.request_stop();
  // Joining also makes the other thread's write to outcome visible here, so outcome must not be
  // read earlier.
  caller.join();
  // Neither the 60 s stall nor the 30 s time-out ended it: the stop did.
  EXPECT_TRUE(isCancellation(outcome)) << describeError(outcome).description;
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(SyncAPILoopbackTest, TwoValuesShareOneSessionAndEachSendsItsOwnToken) {
  // A handler answers however many requests come, in whatever order the two threads send them.
  server.addHandler([](const RecordedRequest&) { return std::optional(ScriptedReply::json(200, kIdentityJSON)); });
  const auto shared = session();
  TokenLog otherTokens("u");
  const SyncAPI first = api(tokens.source(), shared);
  const SyncAPI second = api(otherTokens.source(), shared);
  {
    // Both jthreads join at the end of this block, so the two calls are finished before the
    // recorded requests are read.
    std::jthread a([&] { first.identity({}); });
    std::jthread b([&] { second.identity({}); });
  }
  // A multiset ignores arrival order but still counts duplicates, so "Bearer t1" sent twice would
  // fail.
  std::multiset<std::string> sent;
  for (const auto& request : server.requests()) sent.insert(request.header("Authorization").value_or(""));
  EXPECT_EQ(sent, (std::multiset<std::string>{"Bearer t1", "Bearer u1"}));
}

TEST_F(SyncAPILoopbackTest, APostWithoutABodySendsLengthZeroAndNoContentType) {
  server.addHandler([](const RecordedRequest& request) {
    // The two operations return different records, so the reply is picked by path: an abort
    // receipt for one, an item for the other.
    return std::optional(ScriptedReply::json(200, request.path().ends_with("abort") ? kAbortReceiptJSON : kItemJSON));
  });
  const SyncAPI facade = api(tokens.source(), session());
  EXPECT_TRUE(facade.abortUpload("w", "u", {}).aborted);
  facade.finalizeUpload("w", "u", "k17", {});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    // The zero length is stated outright, so the server need not guess whether a body follows the
    // POST.
    EXPECT_EQ(request.header("Content-Length"), "0");
    EXPECT_FALSE(request.header("Content-Type"));
    EXPECT_TRUE(request.body.empty());
  }
  // The calls ran one after the other, so index 0 is the abort, which has no key, and index 1 is
  // the finalize, which carries "k17".
  EXPECT_FALSE(requests[0].header("Idempotency-Key"));
  EXPECT_EQ(requests[1].header("Idempotency-Key"), "k17");
}


// A 200 record that fits the write or transfer operation of the request's path.
std::optional<ScriptedReply> writeReplyTo(const RecordedRequest& request) {
  namespace Schemas = Components::Schemas;
  const std::string path = request.path();
  const auto endsWith = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (endsWith("/delete")) return ScriptedReply::json(200, kReceiptJSON);
  if (endsWith("/share-link")) return ScriptedReply::json(200, kShareLinkJSON);
  if (endsWith("/download")) return ScriptedReply::json(200, kDownloadJSON);
  if (endsWith("/abort")) return ScriptedReply::json(200, kAbortReceiptJSON);
  // Has to come before the "/uploads" test, as does the abort check:
  // "/v1/workspaces/w1/uploads/u1/parts/12" contains both parts and would otherwise get an upload
  // record.
  if (path.find("/parts/") != std::string::npos) return ScriptedReply::json(200, kPartURLJSON);
  // Covers starting and resuming an upload. Finalize is excluded because it returns the finished
  // item, and so falls through to the last line with the folder, edit, trash and restore
  // operations.
  if (path.find("/uploads") != std::string::npos && !endsWith("/finalize")) {
    return ScriptedReply::json(200, kUploadJSON);
  }
  return ScriptedReply::json(200, kItemJSON);
}

TEST_F(SyncAPILoopbackTest, EveryWriteAndTransferSendsItsOperation) {
  namespace Schemas = Components::Schemas;
  using Json = nlohmann::json;
  constexpr const char* kKey = "4f0c5a3e-2b1d-4c6e-9a8f-0e1d2c3b4a59";
  // An id with the characters that would change a path: it must stay one segment.
  constexpr const char* kOddID = "a/b?c%d";
  // The expected form of kOddID: "/" becomes %2F, "?" becomes %3F and "%" becomes %25.
  const std::string odd = "a%2Fb%3Fc%25d";
  server.addHandler(writeReplyTo);
  const SyncAPI facade = api(tokens.source(), session());
  const std::string w = "/v1/workspaces/w1";
  const Schemas::Edit edit{.baseMetadataVersion = 4};  // neither name nor parent: both left out
  const Schemas::Delete base{.baseMetadataVersion = 5, .baseContentVersionId = "v9"};
  const Schemas::PermanentDelete permanent{.baseMetadataVersion = 5, .baseContentVersionId = "v9"};
  // The expected body of the upload row is this record run through the shared encoder, so that row
  // checks that the facade sends the record unchanged, not what the encoding looks like.
  const Schemas::UploadRequest upload{.target = Schemas::NewFile{.itemId = "n1", .parentId = "root", .name = "a.txt"},
                                      .size = 3, .sha256 = std::string(64, 'b')};
  struct Row {
    const char* name;
    std::function<void()> send;
    const char* method;
    std::string target;
    // True for the operations that must carry "Idempotency-Key"; for the others the header has to
    // be absent.
    bool keyed;
    std::optional<Json> body;  // none: no body at all
  };
  const Row rows[] = {
      {"createFolder", [&] { facade.createFolder("w1", kKey, {"n1", "root", "Plans"}, {}); }, "POST", w + "/folders",
       true, Json{{"itemId", "n1"}, {"parentId", "root"}, {"name", "Plans"}}},
      {"editItem", [&] { facade.editItem("w1", kOddID, kKey, edit, {}); }, "PATCH", w + "/items/" + odd, true,
       Json{{"baseMetadataVersion", 4}}},
      {"trashItem", [&] { facade.trashItem("w1", "i1", kKey, base, {}); }, "POST", w + "/items/i1/trash", true,
       Json{{"baseMetadataVersion", 5}, {"baseContentVersionId", "v9"}}},
      {"restoreItem", [&] { facade.restoreItem("w1", "i1", kKey, {.baseMetadataVersion = 2, .parentId = "p"}, {}); },
       "POST", w + "/items/i1/restore", true, Json{{"baseMetadataVersion", 2}, {"parentId", "p"}}},
      {"deleteItem", [&] { facade.deleteItem("w1", "i1", kKey, permanent, {}); }, "POST", w + "/items/i1/delete",
       true, Json{{"baseMetadataVersion", 5}, {"baseContentVersionId", "v9"}}},
      {"manageShareLink",
       [&] { facade.manageShareLink("w1", "i1", kKey, {.action = Schemas::ShareLinkEdit::actionPayload::copy}, {}); },
       "POST", w + "/items/i1/share-link", true, Json{{"action", "copy"}}},
      {"initiateUpload", [&] { facade.initiateUpload("w1", kKey, upload, {}); }, "POST", w + "/uploads", true,
       Json::parse(json::encodeText(upload))},
      {"resumeUpload", [&] { facade.resumeUpload("w1", kOddID, {}); }, "GET", w + "/uploads/" + odd, false,
       std::nullopt},
      {"abortUpload", [&] { facade.abortUpload("w1", "u1", {}); }, "POST", w + "/uploads/u1/abort", false,
       std::nullopt},
      {"getUploadPartURL", [&] { facade.uploadPartURL("w1", "u1", 12, {}); }, "GET", w + "/uploads/u1/parts/12",
       false, std::nullopt},
      {"finalizeUpload", [&] { facade.finalizeUpload("w1", "u1", kKey, {}); }, "POST", w + "/uploads/u1/finalize",
       true, std::nullopt},
      {"getDownload (plain)", [&] { facade.download("w1", "i1", "v1", false, {}); }, "GET",
       w + "/items/i1/versions/v1/download", false, std::nullopt},
      {"getDownload (provider)", [&] { facade.download("w1", kOddID, "v1", true, {}); }, "GET",
       w + "/items/" + odd + "/versions/v1/download?view=provider", false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = server.requests().size();
    row.send();
    const auto requests = server.requests();
    // Exactly one more request than before the call. It is an assertion that stops the test, since
    // the checks below take the last request to be this row's.
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& request = requests.back();
    EXPECT_EQ(request.method, row.method);
    EXPECT_EQ(request.target, row.target);
    EXPECT_EQ(request.header("Accept"), "application/json");
    // Compared as optionals, so a header sent with an empty value does not pass for a missing one.
    EXPECT_EQ(request.header("Idempotency-Key"), row.keyed ? std::optional<std::string>(kKey) : std::nullopt);
    if (row.body) {
      // Comparing parsed values ignores key order and spacing but not extra keys: the edit row
      // expects baseMetadataVersion alone, so a name or parent sent as null would fail.
      EXPECT_EQ(Json::parse(request.body), *row.body);
      EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
    } else {
      EXPECT_EQ(request.body, "");
      EXPECT_EQ(request.header("Content-Type"), std::nullopt);
    }
  }
}

TEST_F(SyncAPILoopbackTest, AWriteIsRetriedLikeAReadUnderTheSameKeyAndBody) {
  server.enqueue(ScriptedReply::json(503, errorJSON("temporary_failure")));
  // The second 503 has no body, so the retry must also work when the service names no error code.
  server.enqueue(ScriptedReply::json(503, ""));
  server.enqueue(ScriptedReply::json(200, kItemJSON));
  const SyncAPI facade = api(tokens.source(), session());
  EXPECT_EQ(facade.trashItem("w", "i1", "k1", {.baseMetadataVersion = 3}, {}).id, "i1");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.header("Idempotency-Key"), "k1");
    EXPECT_EQ(request.body, requests[0].body);
  }
  EXPECT_EQ(clock.sleeps(), (Waits{300ms, 600ms}));

  // A refusal is the service's error at once, unwrapped and not sent again.
  server.enqueue(ScriptedReply::json(409, errorJSON("stale_base")));
  EXPECT_EQ(as<SyncError>(failureOf([&] { facade.editItem("w", "i1", "k2", {.baseMetadataVersion = 1}, {}); })),
            SyncError::api(409, SyncError::ServiceCode::stale_base, "Sync failed (stale_base)."));
  // Three sends from the trash call plus one for the refused edit; a retried 409 would raise the
  // count.
  EXPECT_EQ(server.requests().size(), 4u);
}

}  // namespace
}  // namespace vantrel
