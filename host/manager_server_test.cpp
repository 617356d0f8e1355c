#include "host/manager_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host/client/host_client.h"
#include "host/client/protocol.h"
#include "platform/database/test_support.h"
#include "platform/fileprovider/error.h"
#include "platform/log/capture.h"

namespace vantrel::host {
namespace {

int connectRaw(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw POSIXError(errno);
  return fd;
}

class ManagerServerTest : public ::testing::Test {
 protected:
  ManagerServerTest() { ::chmod(dir_.path().c_str(), 0700); }

  // Handles "echo" (two progress lines and a notice, then the params), "fail" (a
  // collision) and "block" (waits for its stop token, then reports it).
  nlohmann::json handle(const std::string& method, const nlohmann::json& params,
                        const ProgressSink& progress, const NoticeSink& notice, std::stop_token stop) {
    if (method == "echo") {
      progress(1, 2);
      notice("halfway");
      progress(2, 2);
      return params;
    }
    if (method == "block") {
      std::unique_lock lock(mutex_);
      blocked_ = true;
      changed_.notify_all();
      std::condition_variable_any().wait(lock, stop, [] { return false; });
      cancelled_ = true;
      changed_.notify_all();
      throw CancellationError();
    }
    if (method == "flood") {
      // More progress and notices than a socket holds, then the result.
      for (int i = 1; i <= 2000; ++i) {
        notice(std::string(1024, 'n'));
        progress(i, 2000);
      }
      std::lock_guard lock(mutex_);
      flooded_ = true;
      changed_.notify_all();
      return "flooded";
    }
    if (method == "name") return nlohmann::json::array({{{"localName", "caf\xe9 \xff.txt"}}});
    if (method == "huge") return std::string(kMaxLineBytes, 'x');
    throw fp::Error(fp::Error::filenameCollision, {{std::string(fp::Error::kCollidingItemKey), "taken"}});
  }

  database::testing::TempDir dir_;
  std::filesystem::path socket_ = dir_.path() / "test.sock";
  ManagerServer server_{socket_, [this](const std::string& m, const nlohmann::json& p,
                                        const ProgressSink& s, const NoticeSink& n, std::stop_token t) {
                          return handle(m, p, s, n, std::move(t));
                        }};
  HostClient client_{socket_};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false;
  bool cancelled_ = false;
  bool flooded_ = false;
};

TEST_F(ManagerServerTest, AnswersWithProgressAndNoticesThenTheResult) {
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  std::vector<nlohmann::json> notices;
  const nlohmann::json result = client_.call(
      "echo", {{"x", 1}}, [&](std::int64_t c, std::int64_t t) { seen.emplace_back(c, t); },
      [&](const nlohmann::json& notice) { notices.push_back(notice); }, {});
  EXPECT_EQ(result, (nlohmann::json{{"x", 1}}));
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {2, 2}}));
  EXPECT_EQ(notices, std::vector<nlohmann::json>{"halfway"});
  try {
    client_.call("fail", {}, {});
    ADD_FAILURE() << "no error";
  } catch (const fp::Error& error) {
    EXPECT_EQ(error.code(), fp::Error::filenameCollision);
    EXPECT_EQ(error.userInfo().at(std::string(fp::Error::kCollidingItemKey)), "taken");
  }
}

// A client that shuts its sending side down once its request is sent (socat,
// nc) still waits for the answer: only closing gives the request up.
TEST_F(ManagerServerTest, AHalfClosedClientKeepsItsRequestAndAClosedOneCancelsIt) {
  const int fd = connectRaw(socket_);
  LineChannel channel(fd);
  channel.writeLine(R"({"method":"block"})");
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return blocked_; });
  }
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a cancellation would come within this
  {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(cancelled_) << "the half-closed client's request was cancelled";
  }
  ::shutdown(fd, SHUT_RDWR);
  std::unique_lock lock(mutex_);
  EXPECT_TRUE(changed_.wait_for(lock, std::chrono::minutes(1), [&] { return cancelled_; }));
}

TEST_F(ManagerServerTest, AClientThatGivesUpCancelsItsRequest) {
  std::stop_source stop;
  std::thread caller([&] { EXPECT_THROW(client_.call("block", {}, stop.get_token()), CancellationError); });
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return blocked_; });
  }
  stop.request_stop();
  caller.join();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return cancelled_; });
}

TEST_F(ManagerServerTest, ABrokenOrOversizedRequestGetsAnErrorLine) {
  for (const std::string& request : {std::string("not json"), std::string(kMaxLineBytes + 10, 'x')}) {
    LineChannel channel(connectRaw(socket_));
    channel.writeLine(request);
    const auto reply = nlohmann::json::parse(*channel.readLine({}));
    EXPECT_EQ(reply["error"]["domain"], kProtocolErrorDomain) << reply.dump();
  }
}

TEST_F(ManagerServerTest, RepliesThatCannotTravelAsTheyAreStillEndTheRequest) {
  // A local name made on another system is not UTF-8: the reply carries U+FFFD for it.
  const nlohmann::json listing = client_.call("name", {}, {});
  EXPECT_EQ(listing.at(0).at("localName"), "caf\uFFFD \uFFFD.txt");
  // An answer longer than a line becomes an error line the client can read.
  try {
    client_.call("huge", {}, {});
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), kProtocolErrorDomain);
    EXPECT_EQ(error.description(), "The answer is longer than the protocol allows.");
  }
}

// Progress and notices come from threads the client does not own (a
// transfer, the change a notice reports): a client that reads nothing holds
// neither them nor the server's stop, and what it reads later is whole lines.
TEST_F(ManagerServerTest, AClientThatReadsNothingHoldsNeitherTheReportingThreadNorTheServersStop) {
  LineChannel silent(connectRaw(socket_));
  silent.writeLine(R"({"method":"flood"})");
  {
    std::unique_lock lock(mutex_);
    // The bound only keeps a broken build from hanging.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::minutes(1), [&] { return flooded_; }))
        << "a notice waited for a client that does not read";
  }
  EXPECT_EQ(client_.call("echo", {{"others", true}}, {}), (nlohmann::json{{"others", true}}));
  auto stopped = std::async(std::launch::async, [&] { server_.stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::minutes(1)), std::future_status::ready)
      << "the server's stop waited for a client that does not read";
  int lines = 0;
  try {
    while (const std::optional<std::string> line = silent.readLine({})) {
      const auto json = nlohmann::json::parse(*line);
      EXPECT_TRUE(json.contains("notice") || json.contains("progress") || json.contains("result")) << *line;
      ++lines;
    }
  } catch (const ProtocolError&) {
    // The final line cut short by the stop: the client reads an error, as from any broken exchange.
  }
  EXPECT_GT(lines, 0);
}

TEST_F(ManagerServerTest, ManyIdleConnectionsLeaveARealRequestItsAnswer) {
  std::vector<std::unique_ptr<LineChannel>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<LineChannel>(connectRaw(socket_)));
  EXPECT_EQ(client_.call("echo", {{"served", true}}, {}), (nlohmann::json{{"served", true}}));
}

TEST_F(ManagerServerTest, ConnectionsBeyondTheLimitAreRefusedAndSilentOnesClosed) {
  const std::filesystem::path socket = dir_.path() / "limited.sock";
  ManagerServer limited(socket, [](const std::string&, const nlohmann::json& params, const ProgressSink&,
                                   const NoticeSink&, std::stop_token) { return params; },
                        ManagerServerLimits{.maxConnections = 2, .requestTimeout = std::chrono::milliseconds(200)});
  LineChannel first(connectRaw(socket));
  LineChannel second(connectRaw(socket));
  LineChannel third(connectRaw(socket));
  const auto refused = nlohmann::json::parse(*third.readLine({}));
  EXPECT_EQ(refused["error"]["domain"], kProtocolErrorDomain) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], kHostBusy) << refused.dump();
  EXPECT_EQ(third.readLine({}), std::nullopt);
  // The two that never sent a request are told so and closed, which makes room again.
  for (LineChannel* silent : {&first, &second}) {
    const auto timedOut = nlohmann::json::parse(*silent->readLine({}));
    EXPECT_EQ(timedOut["error"]["code"], ETIMEDOUT) << timedOut.dump();
    EXPECT_EQ(silent->readLine({}), std::nullopt);
  }
  const HostClient client(socket);
  nlohmann::json answer;
  for (int attempt = 0; attempt < 1000 && answer.is_null(); ++attempt) {
    try {
      answer = client.call("echo", {{"after", true}}, {});
    } catch (const Error& error) {
      if (error.code() != kHostBusy) throw;  // a closed connection not yet counted out
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(answer, (nlohmann::json{{"after", true}}));
}

TEST_F(ManagerServerTest, ASecondServerOnTheSameSocketIsRefused) {
  EXPECT_THROW(ManagerServer(socket_, nullptr), POSIXError);
  EXPECT_EQ(client_.call("echo", {{"still", true}}, {}), (nlohmann::json{{"still", true}}));
}

TEST_F(ManagerServerTest, APeerOfAnotherUserIsRefusedAndLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
  ::chmod(dir_.path().c_str(), 0755);  // let the other user reach the socket itself
  ::chmod(socket_.c_str(), 0666);
  log::LogCapture capture;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_.c_str());
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls in the child: another thread of the parent may have
    // held a lock (malloc's, a static's) at the fork, which it would wait for for ever.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // A raw connection: the client library would refuse a server of another user first.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    const char request[] = "{\"method\":\"echo\"}\n";
    // MSG_NOSIGNAL: a server that closed first must not end the child with
    // SIGPIPE, which would read as no exit status at all.
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) ::_exit(1);  // the server closed first
    char answer[64];
    ::_exit(::read(fd, answer, sizeof answer) > 0 ? 0 : 1);  // 1: closed without an answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: the refused peer read a reply";
  server_.stop();
  bool logged = false;
  for (const log::Entry& entry : capture.entries()) {
    logged |= entry.message == "Refused a Manager connection from uid 65534";
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vantrel::host
