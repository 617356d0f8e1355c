/*
 * Runs the socket functions against real Unix sockets, with the listening end played by the test
 * itself. Each test gets its own runtime directory, binds the listener first and only then starts
 * a server thread, so the client can connect before that thread reaches accept. The thread stores
 * the decoded request in the fixture without a lock, so a test has to join it before reading the
 * result.
 */
#include "platform/instance/instance_socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/instance/runtime_directory_test_support.h"

namespace vantrel::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstanceSocketTest : public ::testing::Test {
 protected:
  // Listens at `path`, accepts one connection, reads one request and answers
  // `reply`; the request read is left in `received`.
  int listenAt(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    return fd;
  }

  // Loops because a stream socket may deliver a request in pieces; the frame reader collects them
  // until a whole payload is there. `received` must be empty on entry: if it is set, the loop is
  // skipped and the reply goes out without reading anything.
  void serveOnce(int listener, ReplyStatus reply) {
    const int connection = ::accept(listener, nullptr, nullptr);
    FrameReader reader;
    char chunk[256];
    while (!received) {
      if (auto payload = reader.next()) {
        received = decodeRequest(*payload);
        break;
      }
      const ssize_t count = ::recv(connection, chunk, sizeof chunk, 0);
      if (count <= 0) break;
      reader.feed(std::string_view(chunk, static_cast<std::size_t>(count)));
    }
    const std::string answer = encodeReply(reply);
    // MSG_NOSIGNAL turns a client that already hung up into a failed expectation here, where
    // SIGPIPE would end the whole test process.
    EXPECT_EQ(::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    ::close(connection);
  }

  // Built before the test body runs, so socketPath resolves inside the temporary folder, and
  // destroyed after it, which puts the variable back even when the test has unset it.
  ScopedRuntimeDirectory runtime;
  std::optional<Request> received;
};

TEST_F(InstanceSocketTest, TheFolderIsMadePrivateAndAForeignOrOpenFolderIsRefused) {
  const fs::path folder = socketDirectory();
  EXPECT_EQ(folder, runtime.path() / "vantrel");
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(socketPath("com.vantrel.app"), folder / "com.vantrel.app.sock");

  ::chmod(folder.c_str(), 0755);
  EXPECT_THROW(socketDirectory(), POSIXError);
  // The folder is still empty, so a plain remove succeeds and frees the name for the symbolic
  // link.
  fs::remove(folder);
  fs::create_directory(runtime.path() / "elsewhere");
  fs::create_directory_symlink(runtime.path() / "elsewhere", folder);
  EXPECT_THROW(socketDirectory(), POSIXError);

  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_THROW(socketDirectory(), POSIXError);
}

TEST_F(InstanceSocketTest, NamesThatCouldLeaveTheFolderAreRefused) {
  for (const char* name : {"", ".", "..", "a/b", "../x", "a b"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(socketPath(name), std::invalid_argument);
  }
}

TEST_F(InstanceSocketTest, ARunningApplicationReceivesTheURLs) {
  const fs::path path = socketPath("app");
  const int listener = listenAt(path);
  std::thread server([&] { serveOnce(listener, ReplyStatus::accepted); });
  const OpenURLs request{{"com.vantrel.app://callback?code=c&state=s"}};
  EXPECT_EQ(sendToRunningInstance(path, request, 5s), Delivery::delivered);
  server.join();
  ::close(listener);
  EXPECT_EQ(received, Request(request));
}

TEST_F(InstanceSocketTest, AStartsTokenGoesAgainWithoutItToAnInstanceThatRefusesIt) {
  const fs::path path = socketPath("app");
  const int listener = listenAt(path);
  std::optional<Request> first;
  std::thread server([&] {
    serveOnce(listener, ReplyStatus::refused);  // as an instance of a version without tokens does
    first = received;
    // serveOnce reads only while `received` is empty, so without this reset the second request
    // would be answered unread and the last expectation would compare the wrong one.
    received.reset();
    serveOnce(listener, ReplyStatus::accepted);
  });
  EXPECT_EQ(handOverStart(path, {"x:y"}, "token-1", 5s), Delivery::delivered);
  server.join();
  ::close(listener);
  EXPECT_EQ(first, Request(OpenURLs{{"x:y"}, "token-1"}));
  EXPECT_EQ(received, Request(OpenURLs{{"x:y"}}));
}

TEST_F(InstanceSocketTest, ARefusalReachesTheSender) {
  const fs::path path = socketPath("app");
  const int listener = listenAt(path);
  std::thread server([&] { serveOnce(listener, ReplyStatus::unsupported); });
  EXPECT_THROW(sendToRunningInstance(path, OpenURLs{{"x:y"}}, 5s), ProtocolError);
  server.join();
  ::close(listener);
}

TEST_F(InstanceSocketTest, NoSocketOrAStaleOneMeansNoListener) {
  const fs::path path = socketPath("app");
  EXPECT_EQ(sendToRunningInstance(path, OpenURLs{{"x:y"}}, 5s), Delivery::noListener);
  ::close(listenAt(path));  // the file stays, nobody listens
  // Closing a Unix socket leaves its file behind, so this connect finds the file and is refused,
  // while the call above found no file at all. Both have to give the same result.
  EXPECT_EQ(sendToRunningInstance(path, OpenURLs{{"x:y"}}, 5s), Delivery::noListener);
}

TEST_F(InstanceSocketTest, AListenerThatNeverAnswersTimesOut) {
  const fs::path path = socketPath("app");
  const int listener = listenAt(path);
  try {
    // Nobody calls accept, yet the connect succeeds because the kernel queues it in the listener's
    // backlog. The step that runs out of time is therefore the wait for the reply.
    sendToRunningInstance(path, OpenURLs{{"x:y"}}, 50ms);
    ADD_FAILURE() << "no error";
  } catch (const POSIXError& error) {
    EXPECT_EQ(error.errnoValue(), ETIMEDOUT);
  }
  ::close(listener);
}

}  // namespace
}  // namespace vantrel::instance
