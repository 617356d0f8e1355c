// The executable, started as a child process and reached over real HTTPS.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/url_error.h"
#include "sync/client/curl_session.h"
#include "sync/client/curl_transport.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/schemas_listing.h"
#include "sync/foundation/schemas_transfers.h"

namespace vantrel::fake {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWorkspace = "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c";
constexpr const char* kFile = "c0ffee00-1234-4abc-8def-0123456789ab";
constexpr const char* kSeed = R"({
  "users": [{"userId": "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", "accessToken": "seeded-token",
             "email": "u1@example.test"}],
  "workspaces": [{
    "id": "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c", "name": "Team",
    "members": [{"userId": "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", "role": "editor"}],
    "folders": [{"path": "Reports/2024"}],
    "files": [{"path": "Reports/q1.txt", "contents": "first quarter", "id": "c0ffee00-1234-4abc-8def-0123456789ab"}]
  }]
})";

// A pipe whose ends are closed with the value.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void closeEnd(int end) {
    close(fds[end]);
    fds[end] = -1;
  }
  // Closes what is open and makes a new pipe.
  void reopen() {
    for (int end : {0, 1}) {
      if (fds[end] >= 0) closeEnd(end);
    }
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  }
  int fds[2] = {-1, -1};
};

// Execs the service in the calling (forked) process with stdout and stderr
// on `out` and `err`; only async-signal-safe calls.
[[noreturn]] void execService(const std::vector<std::string>& arguments, int out, int err) {
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(VANTREL_FAKE_SERVICE_EXECUTABLE));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// The next line of `fd`, or none at its end or when nothing came for a minute.
std::optional<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 60'000) != 1) return std::nullopt;
    char c = 0;
    if (read(fd, &c, 1) != 1) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

std::string readAll(int fd) {
  std::string text;
  while (auto line = readLine(fd)) text += *line + "\n";
  return text;
}

// Waits up to a minute for `pid` to end; its wait status, or none (then it is killed).
std::optional<int> waitForExit(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(100ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

class ExecutableTest : public ::testing::Test {
 protected:
  ExecutableTest() {
    char pattern[] = "/tmp/vantrel-fake-seed-XXXXXX";
    folder_ = mkdtemp(pattern);
    seedFile_ = folder_ / "seed.json";
    writeSeed(kSeed);
  }
  ~ExecutableTest() override {
    // A service still running when the test ends (waitpid answers 0 only
    // for a child of ours that has not ended, so no other process is hit)
    // is asked to stop, so that it removes its certificate folder; killed
    // only when it does not end.
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGTERM);
      waitForExit(pid_);
    }
    std::filesystem::remove_all(folder_);
  }

  void writeSeed(const std::string& text) { std::ofstream(seedFile_) << text; }

  // Starts the service as a child of this process and reads its two lines.
  void start(std::vector<std::string> arguments) {
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) execService(arguments, out_.fds[1], err_.fds[1]);
    out_.closeEnd(1);
    err_.closeEnd(1);
    readAnnouncement();
  }

  void readAnnouncement() {
    const auto portLine = readLine(out_.fds[0]);
    const auto caLine = readLine(out_.fds[0]);
    ASSERT_TRUE(portLine && caLine) << readAll(err_.fds[0]);
    ASSERT_EQ(portLine->rfind("port=", 0), 0u) << *portLine;
    ASSERT_EQ(caLine->rfind("ca=", 0), 0u) << *caLine;
    port_ = std::stoi(portLine->substr(5));
    authorityFile_ = caLine->substr(3);
  }

  http::Reply get(const std::string& url, const std::string& token = "") const {
    http::CurlSession::Options options;
    options.extraCertificateAuthorities = authorityFile_;
    for (const char* host : {"api.vantrel.test", "storage.vantrel.test"}) options.loopbackRoutes.push_back({host, port_});
    const http::CurlTransport transport(std::make_shared<const http::CurlSession>(options));
    const std::size_t pathStart = url.find('/', url.find("//") + 2);
    http::Request request{http::Method::GET, url.substr(pathStart), {}};
    if (!token.empty()) request.headers.set("Authorization", "Bearer " + token);
    return transport.send(request, nullptr, url.substr(0, pathStart), "test", std::stop_token());
  }

  static std::string text(const http::Reply& reply) { return reply.body ? *reply.body : ""; }

  std::filesystem::path folder_;
  std::filesystem::path seedFile_;
  Pipe out_;
  Pipe err_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string authorityFile_;
};

TEST_F(ExecutableTest, ServesTheSeededAccountOverHTTPSAndStopsOnSIGTERM) {
  ASSERT_NO_FATAL_FAILURE(start({"--seed", seedFile_.string()}));
  const std::string api = "https://api.vantrel.test/v1";

  const std::string itemPath = api + "/workspaces/" + kWorkspace + "/items/" + kFile;
  const http::Reply item = get(itemPath, "seeded-token");
  ASSERT_EQ(item.response.status, 200) << text(item);
  const auto file = json::decode<Components::Schemas::Item>(text(item));
  EXPECT_EQ(file.name, "q1.txt");
  EXPECT_EQ(file.size, 13);
  EXPECT_EQ(get(itemPath).response.status, 401);

  const http::Reply grant = get(itemPath + "/versions/" + *file.contentVersionId + "/download", "seeded-token");
  ASSERT_EQ(grant.response.status, 200) << text(grant);
  EXPECT_EQ(text(get(json::decode<Components::Schemas::Download>(text(grant)).url)), "first quarter");

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  const auto status = waitForExit(pid_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Run, stop, run again on the same state folder: the seed is not applied
// twice, the items and the bearer token are still there, and a cursor of the
// first run still reads the feed; a run without the folder is another
// history, whose feed refuses that cursor as expired.
TEST_F(ExecutableTest, KeepsItsStateInAFolderBetweenRuns) {
  const std::string state = (folder_ / "state").string();
  const std::string changes = std::string("https://api.vantrel.test/v1/workspaces/") + kWorkspace + "/changes?cursor=";
  const auto stop = [&] {
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    const auto status = waitForExit(pid_);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  };
  const auto restart = [&](std::vector<std::string> arguments) {
    out_.reopen();
    err_.reopen();
    start(std::move(arguments));
  };
  ASSERT_NO_FATAL_FAILURE(start({"--seed", seedFile_.string(), "--state", state}));
  const http::Reply snapshot =
      get(std::string("https://api.vantrel.test/v1/workspaces/") + kWorkspace + "/bootstrap", "seeded-token");
  ASSERT_EQ(snapshot.response.status, 200) << text(snapshot);
  const std::string cursor = json::decode<Components::Schemas::ItemPage>(text(snapshot)).watermark;
  ASSERT_NO_FATAL_FAILURE(stop());

  ASSERT_NO_FATAL_FAILURE(restart({"--seed", seedFile_.string(), "--state", state}));
  const http::Reply item =
      get(std::string("https://api.vantrel.test/v1/workspaces/") + kWorkspace + "/items/" + kFile, "seeded-token");
  EXPECT_EQ(item.response.status, 200) << text(item);
  const http::Reply read = get(changes + cursor, "seeded-token");
  ASSERT_EQ(read.response.status, 200) << text(read);
  EXPECT_TRUE(json::decode<Components::Schemas::ChangePage>(text(read)).changes.empty());  // seeded once
  ASSERT_NO_FATAL_FAILURE(stop());

  ASSERT_NO_FATAL_FAILURE(restart({"--seed", seedFile_.string()}));
  EXPECT_NE(text(get(changes + cursor, "seeded-token")).find("cursor_expired"), std::string::npos);
}

// SIGUSR1 takes the service out of reach (every connection is lost, on the
// API's host and the storage's alike) and SIGUSR2 brings it back with the
// same port, authority and state. The signals arrive asynchronously, so
// each side is awaited.
TEST_F(ExecutableTest, GoesOutOfReachOnSIGUSR1AndComesBackOnSIGUSR2) {
  ASSERT_NO_FATAL_FAILURE(start({"--seed", seedFile_.string()}));
  const std::string itemPath = std::string("https://api.vantrel.test/v1/workspaces/") + kWorkspace + "/items/" + kFile;
  const auto reached = [&](const std::string& url) {
    try {
      return get(url, "seeded-token").response.status == 200;
    } catch (const URLError& error) {
      EXPECT_EQ(error.urlCode(), URLError::networkConnectionLost) << error.what();
      return false;
    }
  };
  const auto waitUntil = [](const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  const http::Reply item = get(itemPath, "seeded-token");
  ASSERT_EQ(item.response.status, 200) << text(item);
  const std::string version = *json::decode<Components::Schemas::Item>(text(item)).contentVersionId;
  const http::Reply grant = get(itemPath + "/versions/" + version + "/download", "seeded-token");
  ASSERT_EQ(grant.response.status, 200) << text(grant);
  const std::string contents = json::decode<Components::Schemas::Download>(text(grant)).url;

  ASSERT_EQ(kill(pid_, SIGUSR1), 0);
  ASSERT_TRUE(waitUntil([&] { return !reached(itemPath); }));
  EXPECT_FALSE(reached(contents));
  EXPECT_FALSE(reached(itemPath));

  ASSERT_EQ(kill(pid_, SIGUSR2), 0);
  ASSERT_TRUE(waitUntil([&] { return reached(itemPath); }));
  EXPECT_EQ(text(get(contents)), "first quarter");
}

TEST_F(ExecutableTest, StopsByItselfAfterItsLifetime) {
  ASSERT_NO_FATAL_FAILURE(start({"--lifetime", "1"}));
  const auto status = waitForExit(pid_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(ExecutableTest, StopsWhenItsParentExits) {
  // The service's parent is a child of ours that exits once the service is
  // up; as subreaper this process inherits the service and can wait for it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Pipe go;
  Pipe announced;
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    const pid_t service = fork();
    if (service == 0) execService({"--lifetime", "600"}, out_.fds[1], err_.fds[1]);
    char byte = 0;
    const bool told = write(announced.fds[1], &service, sizeof service) == sizeof service;
    _exit(told && read(go.fds[0], &byte, 1) == 1 ? 0 : 1);
  }
  out_.closeEnd(1);
  err_.closeEnd(1);
  ASSERT_EQ(read(announced.fds[0], &pid_, sizeof pid_), static_cast<ssize_t>(sizeof pid_));
  ASSERT_NO_FATAL_FAILURE(readAnnouncement());
  ASSERT_EQ(get("https://api.vantrel.test/v1/me").response.status, 401);  // up and serving

  ASSERT_EQ(write(go.fds[1], "x", 1), 1);
  int parentStatus = 0;
  ASSERT_EQ(waitpid(parent, &parentStatus, 0), parent);
  ASSERT_TRUE(WIFEXITED(parentStatus) && WEXITSTATUS(parentStatus) == 0);
  const auto status = waitForExit(pid_);  // the orphaned service is ours now
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(ExecutableTest, RefusesABadSeedSayingWhy) {
  const struct {
    const char* seed;
    const char* message;
  } cases[] = {
      {R"({"users": [], "workspaces": [], "groups": []})", "groups"},
      {R"({"users": [{"userId": "u1"}], "workspaces": []})", "The seed's user id \"u1\" is not a UUID"},
  };
  for (const auto& [seed, expected] : cases) {
    SCOPED_TRACE(seed);
    writeSeed(seed);
    out_.reopen();
    err_.reopen();
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) execService({"--seed", seedFile_.string()}, out_.fds[1], err_.fds[1]);
    out_.closeEnd(1);
    err_.closeEnd(1);
    const std::string message = readAll(err_.fds[0]);
    const auto status = waitForExit(pid_);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_NE(message.find(expected), std::string::npos) << message;
    EXPECT_EQ(readAll(out_.fds[0]), "");
  }
}

}  // namespace
}  // namespace vantrel::fake
