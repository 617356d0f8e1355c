/*
 * Runs CurlTransport against a TLS server on the loopback interface and checks both ends of an
 * exchange: what the server recorded, and what the caller got back or caught. A test queues its
 * scripted replies, sends, and then reads the server's record, so a reply has to be queued before
 * the send that uses it. Server and session are new for each test, while the certificates are made
 * once and shared by the suite. Tests that need other trust, time-outs or routes replace the
 * fixture's session or build a transport of their own before they send.
 */
#include "sync/client/curl_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/url_error.h"
#include "sync/foundation/sync_error.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/test_certificates.h"

namespace vantrel::http {
namespace {

using loopback::LoopbackServer;
using loopback::RecordedRequest;
using loopback::ScriptedReply;
using loopback::TestCertificates;
using namespace std::chrono_literals;

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick a free one, which getsockname reads back. The socket
  // is bound but never listens, and is closed before the port is returned.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  // sin_port is in network byte order, while the URL needs the host's.
  return ntohs(address.sin_port);
}

// Returns the code of the URLError that `call` throws. Without a throw it records a failure and
// still returns a value; an exception of another type passes through to the test.
URLError::Code urlCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const URLError& error) {
    return error.urlCode();
  }
  ADD_FAILURE() << "no URL error";
  return URLError::unknown;
}

class CurlTransportTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object is built, which matters because the `server` member
  // dereferences this pointer in its initializer.
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() { delete certificates_; }

  // Adds the test authority to otherwise default options, so that a session made from them accepts
  // the fixture server's certificate.
  static CurlSession::Options trusting(std::chrono::milliseconds requestTimeout = 30s) {
    CurlSession::Options options;
    options.extraCertificateAuthorities = certificates_->authorityFile();
    options.requestTimeout = requestTimeout;
    return options;
  }

  // Builds the transport anew from the current `session`, so a test that assigns another session
  // changes every later send.
  Reply send(const Request& request, const Body& body = nullptr, std::stop_token stop = {}) {
    return CurlTransport(session).send(request, body, server.url() + "/v1", "op", stop);
  }

  static Request get(std::string pathAndQuery, HeaderFields headers = {}) {
    return {Method::GET, std::move(pathAndQuery), std::move(headers)};
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result; the empty record then
  // keeps front() from being called on an empty vector.
  RecordedRequest onlyRequest() const {
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  static TestCertificates* certificates_;
  // Declared before `session` and so destroyed after it: the client's kept-alive connections are
  // gone by the time the server shuts down.
  LoopbackServer server{*certificates_};
  std::shared_ptr<const CurlSession> session = std::make_shared<CurlSession>(trusting());
};

TestCertificates* CurlTransportTest::certificates_ = nullptr;

TEST_F(CurlTransportTest, SendsAGetExactlyAsRenderedAndReturnsTheReply) {
  auto reply = ScriptedReply::json(200, "{\"userId\":\"u\"}");
  reply.headers.push_back({"X-Request-Id", "r1"});
  server.enqueue(reply);

  // The escapes must arrive untouched: decoded, the %2F in "a%20b%2Fc" would turn one path segment
  // into two.
  const Reply received = send(get("/workspaces/a%20b%2Fc/items/..%2F?view=provider&pageToken=p%3D1",
                                  {{"Accept", "application/json"},
                                   {"Authorization", "Bearer t1"},
                                   {"Vantrel-Share-Metadata", "1"}}));

  const RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/workspaces/a%20b%2Fc/items/..%2F?view=provider&pageToken=p%3D1");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer t1");
  EXPECT_EQ(request.header("Vantrel-Share-Metadata"), "1");
  EXPECT_EQ(request.headerCount("Accept"), 1u);
  // The transport's bare "Content-Type:" line tells libcurl to leave the field out; it must not
  // show up as an empty header.
  EXPECT_FALSE(request.header("Content-Type"));
  EXPECT_TRUE(request.body.empty());

  EXPECT_EQ(received.response.status, 200);
  EXPECT_EQ(received.response.headers.get("content-type"), "application/json");
  EXPECT_EQ(received.response.headers.get("X-Request-Id"), "r1");
  ASSERT_TRUE(received.body);
  EXPECT_EQ(*received.body, "{\"userId\":\"u\"}");
}

TEST_F(CurlTransportTest, SendsDotSegmentsAsTheyAreSoAValueCannotChangeTheResource) {
  server.enqueue(ScriptedReply::json(200, "{}"));
  // By default libcurl resolves dot segments before sending, which would turn this target into
  // "/v1/workspaces/me", a different resource.
  send(get("/workspaces/w/items/../../me"));
  EXPECT_EQ(onlyRequest().target, "/v1/workspaces/w/items/../../me");
}

TEST_F(CurlTransportTest, SendsBodiesWithTheirLengthAndNoContentTypeOfItsOwn) {
  struct Row {
    const char* name;
    Method method;
    Body body;
    HeaderFields headers;
  };
  const std::string large(2 * 1024 * 1024 + 3, 'x');  // large enough for libcurl to want 100-continue
  // The rows vary method, body and type separately. The two without a Content-Type show that
  // libcurl's form type for POST is suppressed, with a body and without one.
  const Row rows[] = {
      {"POST with a body", Method::POST, makeBody("{\n  \"name\" : \"a\"\n}"),
       {{"Content-Type", "application/json; charset=utf-8"}, {"Idempotency-Key", "k1"}}},
      {"large POST", Method::POST, makeBody(large), {{"Content-Type", "application/json; charset=utf-8"}}},
      {"PATCH with a body", Method::PATCH, makeBody("{}"), {{"Content-Type", "application/json; charset=utf-8"}}},
      {"POST without a body", Method::POST, nullptr, {{"Idempotency-Key", "k2"}}},
      {"POST with a body but no type", Method::POST, makeBody("raw"), {}},
  };
  for (const auto& row : rows) {
    // A server for each row keeps the count of recorded requests at one, whatever the rows before
    // it sent.
    LoopbackServer fresh(*certificates_);
    fresh.enqueue(ScriptedReply::json(200, "{}"));
    // Gone before the server, so the server need not wait out the kept-alive connection.
    const auto ownSession = std::make_shared<CurlSession>(trusting());
    // The base URL ends in a slash here and the path starts with one; the target expected below
    // has just one slash between them.
    CurlTransport(ownSession).send({row.method, "/uploads/u/finalize", row.headers}, row.body,
                                   fresh.url() + "/v1/", "op", {});
    const auto requests = fresh.requests();
    ASSERT_EQ(requests.size(), 1u) << row.name;
    const RecordedRequest& request = requests.front();
    const std::string sentBody = row.body ? *row.body : "";
    EXPECT_EQ(request.method, methodName(row.method)) << row.name;
    EXPECT_EQ(request.target, "/v1/uploads/u/finalize") << row.name;
    EXPECT_EQ(request.body, sentBody) << row.name;
    // A null body counts as an empty string, so the POST without a body must still announce a
    // length of "0".
    EXPECT_EQ(request.header("Content-Length"), std::to_string(sentBody.size())) << row.name;
    // Compares optionals: where the row gives no such field, the request must not have one either,
    // not even an empty one.
    EXPECT_EQ(request.header("Content-Type"), row.headers.get("Content-Type")) << row.name;
    EXPECT_EQ(request.header("Idempotency-Key"), row.headers.get("Idempotency-Key")) << row.name;
    // With an Expect header libcurl holds the body back until the server answers or a wait runs
    // out; the 2 MiB row is the one that would bring it on.
    EXPECT_FALSE(request.header("Expect")) << row.name;
  }
}

TEST_F(CurlTransportTest, AnEmptyReplyBodyIsNoBody) {
  server.enqueue(ScriptedReply{204, {}, "", 0ms, std::nullopt});
  // Unlike the 204, a 200 may carry a body. A zero-length one still has to come back as null, so
  // callers have a single case to test for.
  server.enqueue(ScriptedReply::json(200, ""));
  EXPECT_FALSE(send(get("/a")).body);
  const Reply empty200 = send(get("/b"));
  EXPECT_EQ(empty200.response.status, 200);
  EXPECT_FALSE(empty200.body);
}

// A body of `size` bytes of "x" made as it is sent, remembering how far the
// server got (its bytes are made just before they go out). The server's
// thread may still be at it after the client left: it shares the count.
struct CountedBody {
  // The lambda copies the shared_ptr rather than capturing `this`, so the counter stays valid when
  // the server's thread outlives this object.
  explicit CountedBody(std::size_t size) {
    body = std::make_shared<const loopback::StreamedBody>(loopback::StreamedBody{
        size, [made = made](std::size_t offset, char* out, std::size_t length) {
          std::fill_n(out, length, 'x');
          // Offset plus length is the total made so far, for example 4096 + 1024 = 5120, provided
          // the pieces are asked for in order.
          made->store(offset + length);
        }});
  }
  std::shared_ptr<std::atomic<std::size_t>> made = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<const loopback::StreamedBody> body;
};

TEST_F(CurlTransportTest, ABodyIsCollectedOnlyUpToTheBoundOfItsStatus) {
  // 256 MiB, four times the 64 MiB ceiling for a 200. Socket buffers hold far less than the
  // difference, so the server can only get to the end if the client goes on reading.
  constexpr std::size_t kHuge = std::size_t{256} << 20;
  {
    SCOPED_TRACE("an error reply keeps one byte more than is ever read");
    CountedBody streamed(kHuge);
    auto reply = ScriptedReply::json(400, "");
    reply.streamedBody = streamed.body;
    server.enqueue(reply);
    const Reply received = send(get("/me"));
    EXPECT_EQ(received.response.status, 400);
    EXPECT_EQ(received.response.headers.get("Content-Type"), "application/json");
    ASSERT_TRUE(received.body);
    // The collector takes what still fits below its bound and then refuses the rest. The extra
    // byte lets a reader tell a body that was cut from one that is exactly kMaxErrorBodyBytes
    // long.
    EXPECT_EQ(received.body->size(), kMaxErrorBodyBytes + 1);
    EXPECT_LT(streamed.made->load(), kHuge);  // the transfer ended there
  }
  {
    SCOPED_TRACE("a 200 reply beyond the ceiling fails");
    CountedBody streamed(kHuge);
    auto reply = ScriptedReply::json(200, "");
    reply.streamedBody = streamed.body;
    server.enqueue(reply);
    // Caught by hand, since the message has to match as well as the type. For a 200 the cut is an
    // error, because a partial body must not pass for a whole one.
    try {
      send(get("/me"));
      ADD_FAILURE() << "no error thrown";
    } catch (const SyncError& error) {
      EXPECT_TRUE(error == SyncError::invalidResponse("The service's reply is larger than 64 MiB."))
          << error.description();
    }
    EXPECT_LT(streamed.made->load(), kHuge);
  }
  {
    SCOPED_TRACE("an error body at the bound comes whole");
    // One byte below the collector's bound for errors, so nothing is refused and the transfer ends
    // normally.
    server.enqueue(ScriptedReply::json(503, std::string(kMaxErrorBodyBytes, 'e')));
    const Reply received = send(get("/me"));
    ASSERT_TRUE(received.body);
    EXPECT_EQ(*received.body, std::string(kMaxErrorBodyBytes, 'e'));
  }
}

TEST_F(CurlTransportTest, ReturnsARedirectWithoutFollowingIt) {
  ScriptedReply redirect{302, {{"Location", server.url() + "/v1/elsewhere"}}, "moved", 0ms, std::nullopt};
  server.enqueue(redirect);
  // Queued for the request that a followed redirect would make, so that following it would show up
  // as a second recorded request instead of a missing reply.
  server.enqueue(ScriptedReply::json(200, "{}"));
  const Reply reply = send(get("/me"));
  EXPECT_EQ(reply.response.status, 302);
  EXPECT_EQ(reply.response.headers.get("Location"), server.url() + "/v1/elsewhere");
  EXPECT_EQ(onlyRequest().target, "/v1/me");
}

TEST_F(CurlTransportTest, NeverSendsACookieBack) {
  ScriptedReply withCookie = ScriptedReply::json(200, "{}");
  withCookie.headers.push_back({"Set-Cookie", "session=abc; Path=/"});
  server.enqueue(withCookie);
  server.enqueue(ScriptedReply::json(200, "{}"));
  // The caller still sees Set-Cookie as a plain header field; what must not happen is that the
  // session stores it for the second send.
  EXPECT_EQ(send(get("/me")).response.headers.get("Set-Cookie"), "session=abc; Path=/");
  send(get("/me"));
  for (const auto& request : server.requests()) EXPECT_FALSE(request.header("Cookie"));
}

TEST_F(CurlTransportTest, AStalledReplyTimesOut) {
  // The 300 ms limit runs out long before the 60 s stall ends, so only the time-out can finish
  // this transfer.
  session = std::make_shared<CurlSession>(trusting(300ms));
  ScriptedReply stalled = ScriptedReply::json(200, "{}");
  stalled.stallBeforeHead = 60s;
  server.enqueue(stalled);
  EXPECT_EQ(urlCodeOf([&] { send(get("/me")); }), URLError::timedOut);
}

TEST_F(CurlTransportTest, AStopRequestEndsAStalledTransfer) {
  ScriptedReply stalled = ScriptedReply::json(200, "{}");
  stalled.stallBeforeHead = 60s;
  server.enqueue(stalled);
  std::stop_source stop;
  // Written by the caller thread and read after join(), which orders the two accesses without a
  // lock.
  std::exception_ptr outcome;
  std::thread caller([&] {
    try {
      send(get("/me"), nullptr, stop.get_token());
    } catch (...) {
      outcome = std::current_exception();
    }
  });
  // Waits until the server has recorded the request. A stop made earlier could be noticed before
  // anything was sent, and the stalled transfer would go untested.
  ASSERT_TRUE(server.waitForRequests(1, 30s));
  stop.request_stop();
  caller.join();
  EXPECT_TRUE(isCancellation(outcome)) << describeError(outcome).description;

  // Already stopped: nothing is sent.
  EXPECT_THROW(send(get("/again"), nullptr, stop.get_token()), CancellationError);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CurlTransportTest, ReportsFailuresAsTheURLErrorsCallersDecideBy) {
  // A second set of certificates with an authority of its own. A session that trusts it, but not
  // the fixture's, has to refuse the fixture server.
  const TestCertificates stranger;
  CurlSession::Options strangerTrust = trusting();
  strangerTrust.extraCertificateAuthorities = stranger.authorityFile();
  CurlSession::Options wrongHost = trusting();
  // Leads elsewhere.test to the fixture's server. The authority is trusted there, so the name
  // missing from the certificate is what makes the handshake fail.
  wrongHost.loopbackRoutes = {{"elsewhere.test", server.port()}};
  ScriptedReply dropped = ScriptedReply::json(200, std::string(4096, ' '));
  // The connection breaks after 100 of the 4096 announced bytes, so the client knows that the body
  // is incomplete.
  dropped.dropAfterBodyBytes = 100;
  server.enqueue(dropped);

  struct Row {
    const char* name;
    CurlSession::Options options;
    std::string url;
    URLError::Code expected;
  };
  // Only the first row gets as far as an HTTP request and uses up the queued reply. The others
  // fail earlier: at the connection, in the TLS handshake, or on the URL's scheme.
  const Row rows[] = {
      {"dropped mid-body", trusting(), server.url() + "/v1", URLError::networkConnectionLost},
      {"refused", trusting(), "https://127.0.0.1:" + std::to_string(closedPort()),
       URLError::cannotConnectToHost},
      {"unknown authority", strangerTrust, server.url(), URLError::secureConnectionFailed},
      {"system store only", CurlSession::Options{}, server.url(), URLError::secureConnectionFailed},
      {"name not certified", wrongHost, "https://elsewhere.test", URLError::secureConnectionFailed},
      {"plain http", trusting(), "http://127.0.0.1:" + std::to_string(server.port()),
       URLError::unsupportedURL},
  };
  for (const auto& row : rows) {
    // Each row gets its own session, because trust and routes are options of the session and not
    // of a single send.
    const auto failing = std::make_shared<CurlSession>(row.options);
    EXPECT_EQ(urlCodeOf([&] { CurlTransport(failing).send(get("/me"), nullptr, row.url, "op", {}); }),
              row.expected)
        << row.name;
  }
}

// The system's bundle is read when the session makes its first handle and
// never again: connections opened after the file is gone still verify against
// it, while a session made after that says plainly why it cannot connect.
TEST_F(CurlTransportTest, VerifiesEveryConnectionAgainstTheTrustStoreItLoadedOnce) {
  const std::filesystem::path bundle = certificates_->authorityFile().parent_path() / "system-bundle.pem";
  std::filesystem::copy_file(certificates_->authorityFile(), bundle);
  // No extra authorities are set, so verification rests on the copied bundle alone.
  CurlSession::Options options;
  options.systemCertificateAuthorities = bundle;
  session = std::make_shared<CurlSession>(options);
  server.enqueue(ScriptedReply::json(200, "{}"));
  EXPECT_EQ(send(get("/first")).response.status, 200);

  std::filesystem::remove(bundle);
  // Another server forces a new connection and with it a new handshake. A request to the first one
  // could reuse the open connection and would verify nothing.
  LoopbackServer second(*certificates_);
  second.enqueue(ScriptedReply::json(200, "{}"));
  EXPECT_EQ(CurlTransport(session).send(get("/second"), nullptr, second.url(), "op", {}).response.status, 200);

  // Same options, new session: it has to load the bundle itself, and the file no longer exists.
  session = std::make_shared<CurlSession>(options);
  EXPECT_EQ(urlCodeOf([&] { send(get("/third")); }), URLError::secureConnectionFailed);
  // Just "/first" was recorded here: "/second" went to the other server, and "/third" failed
  // before any request was sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CurlTransportTest, ATrustStoreThatCannotBeLoadedFailsWithAnErrorThatSaysSo) {
  const std::filesystem::path folder = certificates_->authorityFile().parent_path();
  const std::filesystem::path empty = folder / "empty.pem";
  // Creates a file of zero length, which can be opened but holds no certificate.
  std::ofstream(empty).close();
  const std::filesystem::path missing = folder / "missing.pem";
  struct Row {
    const char* name;
    std::filesystem::path system;
    std::filesystem::path extra;
    std::filesystem::path named;  // the file the description names
    const char* says;
  };
  // The last row has a system bundle that loads, so its message must blame the extra authorities.
  // Together the rows show that the error names the right source and the right file.
  const Row rows[] = {
      {"system bundle missing", missing, {}, missing, "The system's certificate trust store could not be loaded"},
      {"system bundle empty", empty, {}, empty, "The system's certificate trust store could not be loaded"},
      {"extra authorities missing", certificates_->authorityFile(), missing, missing,
       "The extra certificate authorities could not be loaded"},
  };
  for (const auto& row : rows) {
    CurlSession::Options options;
    options.systemCertificateAuthorities = row.system;
    options.extraCertificateAuthorities = row.extra;
    session = std::make_shared<CurlSession>(options);
    try {
      send(get("/me"));
      ADD_FAILURE() << row.name << ": no error";
    } catch (const URLError& error) {
      EXPECT_EQ(error.urlCode(), URLError::secureConnectionFailed) << row.name;
      EXPECT_THAT(error.description(), ::testing::HasSubstr(row.says)) << row.name;
      EXPECT_THAT(error.description(), ::testing::HasSubstr(row.named.string())) << row.name;
    }
  }
  // A session without a usable trust store must fail before it sends a request, not fall back to
  // an unverified connection.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CurlTransportTest, ALoopbackRouteReachesTheServerUnderATestHostName) {
  CurlSession::Options options = trusting();
  // The URL below names no port, so it means 443; the route leads that host to the server's actual
  // port. Success also shows that the certificate covers this name.
  options.loopbackRoutes = {{"api.vantrel.test", server.port()}};
  session = std::make_shared<CurlSession>(options);
  server.enqueue(ScriptedReply::json(200, "{}"));
  const Reply reply = CurlTransport(session).send(get("/me"), nullptr, "https://api.vantrel.test/v1", "op", {});
  EXPECT_EQ(reply.response.status, 200);
  EXPECT_EQ(onlyRequest().header("Host"), "api.vantrel.test");
}

TEST_F(CurlTransportTest, ServesConcurrentRequestsThroughOneSession) {
  // Echoes the target as the body, so a reply handed to the wrong caller can be recognised:
  // "/t3/r2" must come back as "/v1/t3/r2".
  server.addHandler([](const RecordedRequest& request) {
    return std::optional(ScriptedReply::json(200, request.target));
  });
  constexpr int kThreads = 8;
  constexpr int kRequestsEach = 5;
  // One list per thread, so the threads record without a lock; the lists are checked after the
  // jthreads have joined.
  std::vector<std::string> mismatches[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequestsEach; ++i) {
          const std::string path = "/t" + std::to_string(t) + "/r" + std::to_string(i);
          const Reply reply = send(get(path));
          if (!reply.body || *reply.body != "/v1" + path) mismatches[t].push_back(path);
        }
      });
    }
  }
  for (const auto& perThread : mismatches) EXPECT_TRUE(perThread.empty());
  // 8 threads with 5 requests each make 40: none was lost or sent twice.
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kRequestsEach));
}

TEST_F(CurlTransportTest, RefusesAGetWithABodyBeforeSending) {
  // The transport checks method and body while it sets up the handle, before the transfer is
  // started.
  EXPECT_THROW(send(get("/me"), makeBody("x")), std::invalid_argument);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vantrel::http
