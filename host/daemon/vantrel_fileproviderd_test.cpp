// The daemon as a program: started, stopped and killed in a subprocess, with
// the scripted extension keeping its service in a file, so that every start
// meets the same service and the test sees what reached it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "host/client/host_client.h"
#include "host/client/socket_manager.h"
#include "host/daemon/daemon_test_support.h"
#include "host/scripted/scripted_service.h"
#include "platform/base/error.h"
#include "platform/database/test_support.h"

namespace vantrel::host {
namespace {

using Json = nlohmann::json;
using scripted::ScriptedService;
using testing::eventually;
using testing::readFile;
const fp::Domain kDomain{"work", "Work"};

class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() {
    vantrel::testing::layOutDaemonFolder(dir_.path(), VANTREL_SCRIPTED_PLUGIN);
  }
  ~DaemonTest() override {
    if (pid_ > 0) kill(SIGTERM);  // a clean stop unmounts the views
  }

  // The service as the daemon will find it (only while no daemon runs).
  ScriptedService& service() {
    service_ = std::make_unique<ScriptedService>();
    service_->persistTo(serviceFile());
    return *service_;
  }
  std::vector<std::string> requests() const {
    ScriptedService reader;
    reader.persistTo(serviceFile());
    return reader.log();
  }
  std::map<std::string, ScriptedService::Entry> entries() const {
    ScriptedService reader;
    reader.persistTo(serviceFile());
    return reader.entries();
  }

  // Starts the daemon; `hold` names requests the extension never finishes.
  void start(const std::string& hold = "", bool views = false) {
    std::vector<std::string> arguments = {VANTREL_FILEPROVIDERD, "--bundle", (dir_.path() / "Vantrel.app").string()};
    if (!views) arguments.push_back("--no-views");
    const std::vector<std::string> environment = testing::environmentWith({
      {"HOME", (dir_.path() / "home").string()},
      {"XDG_STATE_HOME", (dir_.path() / "state").string()},
      {"XDG_CONFIG_HOME", (dir_.path() / "home" / ".config").string()},
      {"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()},
      {"VANTREL_SCRIPTED_SERVICE_FILE", serviceFile().string()},
      {"VANTREL_SCRIPTED_HOLD", hold}});
    pid_ = testing::spawn(std::move(arguments), environment, dir_.path());
    ASSERT_GE(pid_, 0);
    eventually([&] { return client_.call("domains", Json::object(), {}).is_array(); });
  }
  // Sends `signal` and returns the daemon's exit status.
  int kill(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  Json stat(const std::string& item) const {
    return client_.call("stat", {{"domain", kDomain.identifier}, {"item", item}}, {});
  }
  bool listed(const std::string& name) const {
    const Json children = client_.call("list", {{"domain", kDomain.identifier}, {"path", ""}}, {});
    return std::ranges::any_of(children, [&](const Json& child) { return child["filename"] == name; });
  }
  // Runs a request that the daemon will not answer (it is killed meanwhile).
  std::jthread unanswered(const std::string& method, const Json& params) {
    return std::jthread([this, method, params] {
      try {
        client_.call(method, params, {});
      } catch (const std::exception&) {
        // The daemon died under it or dropped it.
      }
    });
  }

  std::filesystem::path serviceFile() const { return dir_.path() / "service.json"; }

  database::testing::TempDir dir_;
  std::unique_ptr<ScriptedService> service_;
  HostClient client_{dir_.path() / "runtime" / "vantrel" / "fileproviderd.sock"};
  SocketManager manager_{client_.socket()};
  pid_t pid_ = -1;
};

TEST_F(DaemonTest, TheRegistryAndTheReplicaSurviveARestart) {
  service().put("a", {fp::ItemIdentifier::rootContainer().rawValue(), "a.txt", false, "alpha", 1});
  start();
  manager_.addDomain(kDomain, {});
  eventually([&] { return listed("a.txt"); });
  const int status = kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  start();
  EXPECT_EQ(manager_.domains({}), std::vector<fp::Domain>{kDomain});
  EXPECT_EQ(stat("a")["filename"], "a.txt");
}

TEST_F(DaemonTest, AFetchTheDaemonWasKilledInIsFetchedOnceMoreAfterTheRestart) {
  service().put("a", {fp::ItemIdentifier::rootContainer().rawValue(), "a.txt", false, "alpha", 1});
  start("fetch");
  manager_.addDomain(kDomain, {});
  eventually([&] { return listed("a.txt"); });
  {
    auto fetching = unanswered("fetch", {{"domain", kDomain.identifier}, {"item", "a"}});
    eventually([&] { return std::ranges::count(requests(), std::string("fetch a")) == 1; });
    kill(SIGKILL);
  }

  start();
  eventually([&] { return stat("a")["content"] == "materialized"; });
  EXPECT_EQ(std::ranges::count(requests(), std::string("fetch a")), 2);
  const std::string file = client_.call("fetch", {{"domain", kDomain.identifier}, {"item", "a"}}, {});
  EXPECT_EQ(readFile(file), "alpha");
}

TEST_F(DaemonTest, ACreationTheDaemonWasKilledInIsSentAgainAndMadeOnce) {
  service();
  start("create");
  manager_.addDomain(kDomain, {});
  std::ofstream(dir_.path() / "local.txt") << "draft";
  {
    auto putting = unanswered("put", {{"domain", kDomain.identifier}, {"parentPath", ""}, {"name", "new.txt"},
                                      {"source", (dir_.path() / "local.txt").string()}});
    eventually([&] {
      return std::ranges::any_of(requests(), [](const std::string& line) { return line.starts_with("create "); });
    });
    kill(SIGKILL);
  }

  start();
  eventually([&] { return !entries().empty(); });
  const auto made = entries();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made.begin()->second.name, "new.txt");
  EXPECT_EQ(made.begin()->second.contents, "draft");
  // Both attempts carried the same temporary identifier, so the service made it once.
  std::vector<std::string> creations;
  std::ranges::copy_if(requests(), std::back_inserter(creations),
                       [](const std::string& line) { return line.starts_with("create "); });
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[0], creations[1]);
  eventually([&] { return stat(made.begin()->first)["pending"] == "none"; });
}

TEST_F(DaemonTest, RemovingADomainWithUnsentFilesReturnsTheFolderThatKeepsThem) {
  service();
  start("create");
  manager_.addDomain(kDomain, {});
  std::ofstream(dir_.path() / "local.txt") << "unsent";
  auto putting = unanswered("put", {{"domain", kDomain.identifier}, {"parentPath", ""}, {"name", "keep.txt"},
                                    {"source", (dir_.path() / "local.txt").string()}});
  eventually([&] {
    return std::ranges::any_of(requests(), [](const std::string& line) { return line.starts_with("create "); });
  });
  const auto preserved = manager_.removeDomain(kDomain, fp::DomainRemovalMode::preserveDirtyUserData, {});
  ASSERT_TRUE(preserved);
  EXPECT_EQ(readFile(*preserved / "keep.txt"), "unsent");
  EXPECT_TRUE(manager_.domains({}).empty());
  EXPECT_TRUE(entries().empty());
}

// Its close never returned success: what it holds may be short of what the
// program meant to write, so it is not sent over the item; it is kept aside.
TEST_F(DaemonTest, AFileBeingWrittenWhenTheDaemonIsKilledIsKeptAsideAndNotSentAfterTheRestart) {
  if (const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0) {
    GTEST_SKIP() << "/dev/fuse cannot be opened here: the daemon's views need real mounts";
  } else {
    ::close(fd);
  }
  service().put("a", {fp::ItemIdentifier::rootContainer().rawValue(), "a.txt", false, "old", 1});
  start("", true);
  manager_.addDomain(kDomain, {});
  const std::filesystem::path file = dir_.path() / "home" / "Vantrel" / "Work" / "a.txt";
  eventually([&] { return std::filesystem::exists(file); });
  const std::string bookmark = "file://" + file.parent_path().string() + " Work\n";
  EXPECT_NE(readFile(dir_.path() / "home" / ".config" / "gtk-3.0" / "bookmarks").find(bookmark), std::string::npos);
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string written = "written before the crash";
  ASSERT_EQ(::write(fd, written.data(), written.size()), static_cast<ssize_t>(written.size()));
  kill(SIGKILL);
  ::close(fd);  // fails: the daemon is gone

  start("", true);
  const auto keptAside = [&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path() / "state", error)) {
      if (entry.path().string().find("/Preserved ") != std::string::npos && entry.is_regular_file() &&
          readFile(entry.path()) == written) {
        return true;
      }
    }
    return false;
  };
  eventually(keptAside);
  EXPECT_EQ(readFile(file), "old");
  EXPECT_EQ(entries().at("a").contents, "old");
  EXPECT_EQ(std::ranges::count(requests(), std::string("modify a")), 0);
  const int status = kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(file));  // unmounted
}

}  // namespace
}  // namespace vantrel::host
