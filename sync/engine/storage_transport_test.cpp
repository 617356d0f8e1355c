#include "sync/engine/storage_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/url_error.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/test_certificates.h"

namespace vantrel {
namespace {

using loopback::LoopbackServer;
using loopback::ScriptedReply;
using loopback::TestCertificates;
using namespace std::chrono_literals;

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

ScriptedReply reply(int status, std::string body = {}, std::vector<loopback::HeaderLine> headers = {}) {
  ScriptedReply result;
  result.status = status;
  result.body = std::move(body);
  result.headers = std::move(headers);
  return result;
}

std::string sha256Of(const std::string& bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.finishHex();
}

class StorageTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() { delete certificates_; }

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "storage-transport-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fd_ = ::open((folder_ / "body").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    std::filesystem::remove_all(folder_);
  }

  StorageTransport::Options options(std::chrono::milliseconds downloadIdle = 30s,
                                    std::chrono::milliseconds partIdle = 30s) const {
    return {.downloadIdleTimeout = downloadIdle,
            .partIdleTimeout = partIdle,
            .extraCertificateAuthorities = certificates_->authorityFile(),
            .loopbackRoutes = {{"storage.vantrel.test", server_.port()}}};
  }
  StorageTransport transport(std::chrono::milliseconds downloadIdle = 30s,
                             std::chrono::milliseconds partIdle = 30s) const {
    return StorageTransport(options(downloadIdle, partIdle));
  }

  static Url storageURL(const std::string& pathAndQuery) {
    return *Url::parse("https://storage.vantrel.test" + pathAndQuery);
  }

  std::string written() const {
    std::ifstream in(folder_ / "body", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static TestCertificates* certificates_;
  LoopbackServer server_{*certificates_};
  std::filesystem::path folder_;
  int fd_ = -1;
};

TestCertificates* StorageTransportTest::certificates_ = nullptr;

TEST_F(StorageTransportTest, StreamsASuccessfulBodyIntoTheFileWithItsDigestAndGrowingCounts) {
  const std::string body = patterned(3 * 1024 * 1024 + 17);
  server_.enqueue(reply(200, body, {{"Set-Cookie", "s=1"}}));
  Sha256 digest;
  std::vector<std::int64_t> counts;

  const StorageReply received = transport().get(
      storageURL("/objects/a?sig=1"),
      {.fd = fd_, .digest = &digest, .limit = std::nullopt,
       .onReceived = [&](std::int64_t received, int status) {
         EXPECT_EQ(status, 200);
         counts.push_back(received);
       }},
      {});

  EXPECT_EQ(received.status, 200);
  EXPECT_EQ(received.bytes, static_cast<std::int64_t>(body.size()));
  EXPECT_FALSE(received.exceededLimit);
  EXPECT_EQ(written(), body);
  EXPECT_EQ(digest.finishHex(), sha256Of(body));
  ASSERT_FALSE(counts.empty());
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(counts.back(), static_cast<std::int64_t>(body.size()));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/objects/a?sig=1");
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[0].header("Cookie"));
  EXPECT_FALSE(requests[0].header("Accept-Encoding"));
}

TEST_F(StorageTransportTest, NeitherWritesNorReportsTheBodyOfAnotherStatusAndFollowsNoRedirect) {
  struct Row {
    int status;
    std::vector<loopback::HeaderLine> headers;
  };
  const Row rows[] = {{404, {}}, {302, {{"Location", "https://storage.vantrel.test/elsewhere"}}}, {503, {}}};
  for (const auto& row : rows) {
    LoopbackServer fresh(*certificates_);
    fresh.enqueue(reply(row.status, "<error page>", row.headers));
    const StorageTransport own({.extraCertificateAuthorities = certificates_->authorityFile(),
                                .loopbackRoutes = {{"storage.vantrel.test", fresh.port()}}});
    bool reported = false;
    const StorageReply received = own.get(
        storageURL("/objects/a"),
        {.fd = fd_, .digest = nullptr, .limit = std::nullopt,
         .onReceived = [&](std::int64_t, int) { reported = true; }},
        {});
    EXPECT_EQ(received.status, row.status);
    EXPECT_EQ(received.bytes, 0);
    EXPECT_FALSE(reported) << row.status;
    EXPECT_EQ(fresh.requests().size(), 1u) << row.status;
  }
  EXPECT_EQ(written(), "");
}

TEST_F(StorageTransportTest, CutsOffABodyLongerThanTheLimit) {
  server_.enqueue(reply(200, patterned(2 * 1024 * 1024)));
  const StorageReply received =
      transport().get(storageURL("/objects/a"), {.fd = fd_, .digest = nullptr, .limit = 1000, .onReceived = {}}, {});
  EXPECT_EQ(received.status, 200);
  EXPECT_TRUE(received.exceededLimit);
  EXPECT_LE(written().size(), 1000u);
}

TEST_F(StorageTransportTest, ABodyThatIsNotKeptEndsTheTransferPastItsBoundAndTheReplyStillCounts) {
  // 1 GiB, made as it is sent: read to its end, it would keep the transfer
  // moving far past any idle limit.
  constexpr std::size_t kEndless = std::size_t{1} << 30;
  struct Row {
    const char* what;
    int status;
    bool put;
  };
  const Row rows[] = {{"an error page of a download", 404, false},
                      {"the reply to a part", 200, true},
                      {"an error page of a part", 500, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto produced = std::make_shared<std::atomic<std::size_t>>(0);
    ScriptedReply endless = reply(row.status);
    endless.streamedBody = std::make_shared<loopback::StreamedBody>(
        loopback::StreamedBody{kEndless, [produced](std::size_t, char* out, std::size_t length) {
                                 std::memset(out, 'x', length);
                                 *produced += length;
                               }});
    server_.enqueue(endless);
    const StorageReply received =
        row.put ? transport().put(storageURL("/parts/1"), std::string_view("abc"), {}, {})
                : transport().get(storageURL("/objects/a"),
                                  {.fd = fd_, .digest = nullptr, .limit = std::nullopt, .onReceived = {}}, {});
    EXPECT_EQ(received.status, row.status);
    EXPECT_LT(produced->load(), std::size_t{64} << 20);
  }
  EXPECT_EQ(written(), "");
}

TEST_F(StorageTransportTest, ReportsTransportFailuresAsURLErrors) {
  ScriptedReply dropped = reply(200, patterned(100'000));
  dropped.dropAfterBodyBytes = 1000;
  server_.enqueue(dropped);
  ScriptedReply stalled = reply(200, "late");
  stalled.stallBeforeHead = 5s;
  server_.enqueue(stalled);

  const auto codeOf = [&](const StorageTransport& own, const Url& url) {
    try {
      own.get(url, {.fd = fd_, .digest = nullptr, .limit = std::nullopt, .onReceived = {}}, {});
    } catch (const URLError& error) {
      return error.urlCode();
    }
    ADD_FAILURE() << "no URL error";
    return URLError::unknown;
  };
  EXPECT_EQ(codeOf(transport(), storageURL("/dropped")), URLError::networkConnectionLost);
  EXPECT_EQ(codeOf(transport(300ms), storageURL("/stalled")), URLError::timedOut);
  EXPECT_EQ(codeOf(transport(), *Url::parse("http://storage.vantrel.test/plain")), URLError::unsupportedURL);
}

TEST_F(StorageTransportTest, AStopRequestEndsAStalledTransferWithTheCancellationError) {
  ScriptedReply stalled = reply(200, "late");
  stalled.stallBeforeHead = 20s;
  server_.enqueue(stalled);
  std::stop_source stop;
  std::thread stopper([&] {
    server_.waitForRequests(1, 10s);
    stop.request_stop();
  });
  EXPECT_THROW(transport().get(storageURL("/objects/a"),
                               {.fd = fd_, .digest = nullptr, .limit = std::nullopt, .onReceived = {}},
                               stop.get_token()),
               CancellationError);
  stopper.join();
}

TEST_F(StorageTransportTest, PutsOnePartWithItsLengthAndNothingElseAndReportsBytesSent) {
  const std::string part = patterned(8 * 1024 * 1024);
  server_.enqueue(reply(200, "<ok/>", {{"ETag", "\"e1\""}}));
  std::vector<std::int64_t> sent;

  const StorageReply received = transport().put(storageURL("/parts/1?sig=2"), part,
                                                [&](std::int64_t total) { sent.push_back(total); }, {});

  EXPECT_EQ(received.status, 200);
  EXPECT_EQ(received.bytes, static_cast<std::int64_t>(part.size()));
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
  EXPECT_EQ(sent.back(), static_cast<std::int64_t>(part.size()));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/parts/1?sig=2");
  EXPECT_EQ(requests[0].body, part);
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(part.size()));
  for (const char* absent : {"Authorization", "Cookie", "Content-Type", "Expect", "Transfer-Encoding"}) {
    EXPECT_FALSE(requests[0].header(absent)) << absent;
  }
}

TEST_F(StorageTransportTest, APartTimesOutOnItsOwnShorterIdleLimit) {
  // The body goes out at once, then the storage says nothing: an idle limit
  // counts from the last byte moved, whatever moved before it.
  ScriptedReply stalled = reply(200);
  stalled.stallBeforeHead = 20s;
  server_.enqueue(stalled);
  const StorageTransport both = transport(30s, 300ms);
  try {
    both.put(storageURL("/parts/1"), std::string_view("abc"), {}, {});
    ADD_FAILURE() << "no error";
  } catch (const URLError& error) {
    EXPECT_EQ(error.urlCode(), URLError::timedOut);
  }
  // A download waits on its own, longer limit.
  ScriptedReply slow = reply(200, "late");
  slow.stallBeforeHead = 1s;
  server_.enqueue(slow);
  EXPECT_EQ(both.get(storageURL("/objects/a"), {.fd = fd_, .digest = nullptr, .limit = std::nullopt, .onReceived = {}}, {})
                .status,
            200);
}

TEST_F(StorageTransportTest, KeepsOneProcessWideTransportUntilReplaced) {
  const auto first = StorageTransport::shared();
  EXPECT_EQ(StorageTransport::shared(), first);
  const auto replacement = std::make_shared<const StorageTransport>(options());
  StorageTransport::setShared(replacement);
  EXPECT_EQ(StorageTransport::shared(), replacement);
  StorageTransport::setShared(nullptr);
  EXPECT_NE(StorageTransport::shared(), nullptr);
}

}  // namespace
}  // namespace vantrel
