// The daemon as a program: started, stopped and killed in a subprocess, with
// the scripted extension keeping its service in a file, so that every start
// meets the same service and the test sees what reached it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "host/client/host_client.h"
#include "host/client/socket_manager.h"
#include "host/daemon/daemon_test_support.h"
#include "host/fuse/stale_views.h"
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

  // The daemon's environment; `hold` names requests the extension never finishes.
  std::vector<std::string> environment(const std::string& hold = "") const {
    return testing::environmentWith({
      {"HOME", (dir_.path() / "home").string()},
      {"XDG_STATE_HOME", (dir_.path() / "state").string()},
      {"XDG_CONFIG_HOME", (dir_.path() / "home" / ".config").string()},
      {"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()},
      {"VANTREL_SCRIPTED_SERVICE_FILE", serviceFile().string()},
      {"VANTREL_SCRIPTED_HOLD", hold}});
  }
  std::vector<std::string> daemonArguments(bool views) const {
    std::vector<std::string> arguments = {VANTREL_FILEPROVIDERD, "--bundle", (dir_.path() / "Vantrel.app").string()};
    if (!views) arguments.push_back("--no-views");
    return arguments;
  }
  // Starts the daemon; `hold` names requests the extension never finishes.
  void start(const std::string& hold = "", bool views = false) {
    pid_ = testing::spawn(daemonArguments(views), environment(hold), dir_.path());
    ASSERT_GE(pid_, 0);
    eventually([&] { return client_.call("domains", Json::object(), {}).is_array(); });
  }
  // Runs `argv` to its end with the daemon's environment and returns its
  // wait status; its output goes to `out` and `err`.
  int runToEnd(std::vector<std::string> argv, const std::filesystem::path& out, const std::filesystem::path& err,
               const std::vector<std::string>& environment) const {
    const pid_t pid = testing::spawn(std::move(argv), environment, dir_.path(), out, err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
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

  // Sends `signal` and waits for the daemon to end, at most `limit` (a bound
  // that only keeps a daemon that never ends from hanging the test: it is
  // then killed). Returns the wait status, none when it had to be killed.
  std::optional<int> stopWithin(int signal, std::chrono::seconds limit) {
    ::kill(pid_, signal);
    int status = 0;
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A host with a thread waiting on its own view cannot end, killed or
    // not, until that view's connection is aborted. By name only: a look at
    // a view of a stuck host would wait too.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "home" / "Vantrel", ignored)) {
      ::umount2(entry.path().c_str(), MNT_FORCE);
    }
    detachStaleViews(dir_.path() / "home" / "Vantrel");
    kill(SIGKILL);
    return std::nullopt;
  }

  static bool fuseAvailable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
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

// The lines of a text, without their ends.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// C0, DEL or C1 (U+0080 to U+009F, in UTF-8 0xc2 0x80 to 0xc2 0x9f).
bool hasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
  }
  return false;
}

// Runs `argv` with its standard output and error on a terminal (a pseudo-
// terminal of this test) and returns what it wrote there.
std::string runOnTerminal(std::vector<std::string> argv, std::vector<std::string> environment) {
  int terminal = -1;
  int program = -1;
  if (::openpty(&terminal, &program, nullptr, nullptr, nullptr) != 0) throw POSIXError(errno, "openpty");
  std::vector<char*> args = testing::pointers(argv);
  std::vector<char*> env = testing::pointers(environment);
  const pid_t pid = ::fork();
  if (pid == 0) {  // async-signal-safe calls only
    ::setsid();
    ::dup2(program, STDOUT_FILENO);
    ::dup2(program, STDERR_FILENO);
    ::close(terminal);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(program);
  std::string output;
  char buffer[4096];
  for (ssize_t count; (count = ::read(terminal, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR);) {
    if (count > 0) output.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(terminal);
  ::waitpid(pid, nullptr, 0);
  return output;
}

TEST_F(DaemonTest, ASecondHostSaysAnotherIsRunningAndTouchesNothing) {
  service().put("a", {fp::ItemIdentifier::rootContainer().rawValue(), "a.txt", false, "alpha", 1});
  start();
  manager_.addDomain(kDomain, {});
  eventually([&] { return listed("a.txt"); });
  struct stat socketBefore {};
  ASSERT_EQ(::stat(client_.socket().c_str(), &socketBefore), 0);
  const int status = runToEnd(daemonArguments(true), dir_.path() / "second.out", dir_.path() / "second.err",
                              environment());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 75) << status;
  EXPECT_NE(readFile(dir_.path() / "second.err").find("Another file provider host is running"), std::string::npos)
      << readFile(dir_.path() / "second.err");
  struct stat socketAfter {};
  ASSERT_EQ(::stat(client_.socket().c_str(), &socketAfter), 0);
  EXPECT_EQ(socketAfter.st_ino, socketBefore.st_ino);  // never unlinked and bound again
  // No domain of it started (the first host's own syncing goes on meanwhile,
  // so the service's request log cannot tell the two apart).
  EXPECT_EQ(readFile(dir_.path() / "second.err").find("Started domain"), std::string::npos)
      << readFile(dir_.path() / "second.err");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "home" / "Vantrel"));  // no view mounted
  EXPECT_TRUE(listed("a.txt"));
}

// A write to a reader that went away (a log pipe, a peer's socket) raises
// SIGPIPE, which must not end the host with its views mounted; a closed
// terminal (SIGHUP) stops it as cleanly as SIGTERM does.
TEST_F(DaemonTest, SIGPIPEChangesNothingAndSIGHUPStopsTheHostCleanly) {
  service().put("a", {fp::ItemIdentifier::rootContainer().rawValue(), "a.txt", false, "alpha", 1});
  start();
  manager_.addDomain(kDomain, {});
  eventually([&] { return listed("a.txt"); });
  ASSERT_EQ(::kill(pid_, SIGPIPE), 0);
  EXPECT_TRUE(listed("a.txt"));
  const int status = kill(SIGHUP);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : std::to_string(status));
  EXPECT_FALSE(std::filesystem::exists(client_.socket()));  // a clean stop removes its socket
}

// A host nobody can reach (no runtime folder for its socket, or one whose
// path no socket address holds) says why and exits before any domain starts:
// nothing mounted, recovered or sent.
TEST_F(DaemonTest, AHostThatCannotServeItsSocketExitsBeforeAnyDomainStarts) {
  service().put("a", {fp::ItemIdentifier::rootContainer().rawValue(), "a.txt", false, "alpha", 1});
  start();
  manager_.addDomain(kDomain, {});
  eventually([&] { return listed("a.txt"); });
  ASSERT_EQ(kill(SIGTERM), 0);
  const std::size_t requestsBefore = requests().size();
  const std::filesystem::path deep = dir_.path() / std::string(100, 'r');
  std::filesystem::create_directory(deep);
  std::filesystem::permissions(deep, std::filesystem::perms::owner_all);
  struct Case {
    const char* what;
    std::optional<std::string> runtime;  // none: unset
    const char* said;
  };
  for (const Case& c : {Case{"no runtime folder", std::nullopt, "XDG_RUNTIME_DIR"},
                        Case{"a runtime folder too deep for a socket", deep.string(), "File name too long"}}) {
    std::vector<std::string> unreachable = environment();
    std::erase_if(unreachable, [](const std::string& entry) { return entry.starts_with("XDG_RUNTIME_DIR="); });
    if (c.runtime) unreachable.push_back("XDG_RUNTIME_DIR=" + *c.runtime);
    const std::filesystem::path err = dir_.path() / "unreachable.err";
    const int status = runToEnd(daemonArguments(true), dir_.path() / "unreachable.out", err, unreachable);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what << ": " << status;
    EXPECT_NE(readFile(err).find(c.said), std::string::npos) << c.what << ": " << readFile(err);
    EXPECT_EQ(readFile(err).find("Started domain"), std::string::npos) << c.what << ": " << readFile(err);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "home" / "Vantrel")) << c.what;  // no view mounted
    EXPECT_EQ(requests().size(), requestsBefore) << c.what;
  }
}

TEST_F(DaemonTest, TheStateFolderIsPrivateWhateverTheUmask) {
  service().put("a", {fp::ItemIdentifier::rootContainer().rawValue(), "a.txt", false, "alpha", 1});
  const mode_t inherited = ::umask(022);
  start();
  ::umask(inherited);
  manager_.addDomain(kDomain, {});
  eventually([&] { return listed("a.txt"); });
  client_.call("fetch", {{"domain", kDomain.identifier}, {"item", "a"}}, {});
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path() / "state")) {
    struct stat status {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
    if (S_ISDIR(status.st_mode)) {
      EXPECT_EQ(status.st_mode & 0777, 0700u) << entry.path();
    } else {
      EXPECT_EQ(status.st_mode & 0077, 0u) << entry.path();
      ++files;
    }
  }
  EXPECT_GT(files, 1);  // the registry and the replica at least
}

TEST_F(DaemonTest, TheToolListsAFolderOfAnySize) {
  ScriptedService scripted;  // kept in its file once, not once per item
  std::set<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    // Long names, so that the folder is many times what one line of the protocol holds.
    const std::string name = "a file with a rather long name to fill the listing, number " + std::to_string(i) + ".txt";
    scripted.put("item-" + std::to_string(i), {fp::ItemIdentifier::rootContainer().rawValue(), name, false, "x", 1});
    expected.insert(name + "  [item-" + std::to_string(i) + "]");
  }
  scripted.persistTo(serviceFile());
  start();
  manager_.addDomain(kDomain, {});
  const std::filesystem::path out = dir_.path() / "ls.out";
  const std::filesystem::path err = dir_.path() / "ls.err";
  std::set<std::string> listed;
  eventually([&] {
    const int status = runToEnd({VANTREL_FP, "ls", kDomain.identifier}, out, err, environment());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    listed.clear();
    for (const std::string& line : linesOf(readFile(out))) listed.insert(line.substr(line.find("synced ") + 7));
    return listed.size() == expected.size();
  });
  EXPECT_EQ(listed, expected) << readFile(err);
  EXPECT_EQ(linesOf(readFile(out)).size(), expected.size());  // none twice
}

// The account's own folder holds only its workspaces: the tool's mkdir or
// put there fails out loud, and nothing is recorded that the service would
// refuse later.
TEST_F(DaemonTest, TheToolFailsOnWhatTheFoldersRightsForbidAndNothingIsRecorded) {
  service().put("ws", {fp::ItemIdentifier::rootContainer().rawValue(), "Team", true, "", 1});
  service_->setCapabilities(fp::ItemIdentifier::rootContainer().rawValue(), fp::Capabilities::allowsReading.rawValue());
  start();
  manager_.addDomain(kDomain, {});
  eventually([&] { return listed("Team"); });
  std::ofstream(dir_.path() / "note.txt") << "note";
  const std::filesystem::path out = dir_.path() / "fp.out";
  const std::filesystem::path err = dir_.path() / "fp.err";
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{VANTREL_FP, "mkdir", kDomain.identifier, "", "New"},
        std::vector<std::string>{VANTREL_FP, "put", kDomain.identifier, (dir_.path() / "note.txt").string(), ""}}) {
    const int status = runToEnd(command, out, err, environment());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << command[1] << ": " << status;
    EXPECT_NE(readFile(err).find("does not take new items"), std::string::npos) << command[1] << ": " << readFile(err);
  }
  // Made in a workspace, it goes through.
  const int status = runToEnd({VANTREL_FP, "mkdir", kDomain.identifier, "Team", "New"}, out, err, environment());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(err);

  const Json top = client_.call("list", {{"domain", kDomain.identifier}, {"path", ""}}, {});
  ASSERT_EQ(top.size(), 1u) << top.dump();
  EXPECT_EQ(top[0]["filename"], "Team");
  std::vector<std::string> names;
  for (const auto& [identifier, entry] : entries()) names.push_back(entry.name);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::ranges::find(names, "New") != names.end());
  EXPECT_TRUE(std::ranges::find(names, "note.txt") == names.end());
}

// A word more or less than a command takes is bad usage (status 2) and does
// nothing: `rm <domain> a b` removing a alone and exiting 0 reads as both gone.
// A word that is not UTF-8 is refused by name.
TEST_F(DaemonTest, TheToolRefusesAWordMoreOrLessThanItsCommandTakesAndDoesNothing) {
  service().put("a", {fp::ItemIdentifier::rootContainer().rawValue(), "a.txt", false, "alpha", 1});
  service_->put("b", {fp::ItemIdentifier::rootContainer().rawValue(), "b.txt", false, "beta", 1});
  start();
  manager_.addDomain(kDomain, {});
  eventually([&] { return listed("a.txt") && listed("b.txt"); });
  std::ofstream(dir_.path() / "note.txt") << "note";
  const std::string& domain = kDomain.identifier;
  const std::string note = (dir_.path() / "note.txt").string();
  const std::filesystem::path out = dir_.path() / "fp.out";
  const std::filesystem::path err = dir_.path() / "fp.err";
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"rm", domain, "a.txt", "b.txt"},
           {"trash", domain, "a.txt", "b.txt"},
           {"mv", domain, "a.txt", "", "c.txt", "d.txt"},
           {"mkdir", domain, "", "New", "Other"},
           {"put", domain, note, "", "extra"},
           {"restore", domain, "a.txt", "", "extra"},
           {"domains", "extra"},
           {"rm", domain},
       }) {
    std::vector<std::string> command{VANTREL_FP};
    command.insert(command.end(), words.begin(), words.end());
    const int status = runToEnd(command, out, err, environment());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
        << words[0] << " with " << words.size() << " words: " << status;
    EXPECT_TRUE(readFile(err).starts_with("usage:")) << words[0] << ": " << readFile(err);
  }
  // A name that is not UTF-8 cannot travel to the host: refused by name.
  const int status = runToEnd({VANTREL_FP, "mkdir", domain, "", "caf\xe9"}, out, err, environment());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(readFile(err), "vantrel-fp: 'caf'$'\\351' is not UTF-8 text; the host takes names and paths in UTF-8 only\n");
  std::set<std::string> names;
  for (const auto& [identifier, entry] : entries()) names.insert(entry.name);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(listed("a.txt") && listed("b.txt"));
}

TEST_F(DaemonTest, ControlCharactersFromTheServiceReachNoBookmarkFolderNameOrTerminal) {
  if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the daemon's views need real mounts";
  // ESC, BEL and a line feed; DEL and C1's CSI (U+009B), which JSON leaves as they are.
  const std::string itemName = "title\x1b]0;owned\x07\nsecond line\x7f\xc2\x9b" "2J.txt";
  service().put("a", {fp::ItemIdentifier::rootContainer().rawValue(), itemName, false, "x", 1});
  start("", true);
  const fp::Domain hostile{kDomain.identifier, "Work\nfile:///etc Evil\x1b[2J"};
  manager_.addDomain(hostile, {});
  const std::filesystem::path root = dir_.path() / "home" / "Vantrel";
  std::filesystem::path folder;
  eventually([&] {
    for (const auto& entry : std::filesystem::directory_iterator(root)) folder = entry.path();
    return !folder.empty() && std::filesystem::exists(folder / itemName);
  });
  EXPECT_FALSE(hasControlCharacter(folder.filename().string())) << folder;

  const std::string bookmarks = readFile(dir_.path() / "home" / ".config" / "gtk-3.0" / "bookmarks");
  ASSERT_EQ(linesOf(bookmarks).size(), 1u) << bookmarks;
  EXPECT_TRUE(bookmarks.starts_with("file://")) << bookmarks;
  EXPECT_FALSE(hasControlCharacter(linesOf(bookmarks)[0])) << bookmarks;

  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {VANTREL_FP, "ls", kDomain.identifier},
           {VANTREL_FP, "domains"},
           {VANTREL_FP, "stat", kDomain.identifier, itemName},
       }) {
    const std::string shown = runOnTerminal(command, environment());
    // The terminal's own line ends are "\r\n"; nothing else of the control kind.
    std::string withoutLineEnds;
    for (const std::string& line : linesOf(shown)) withoutLineEnds += line.substr(0, line.find_last_not_of('\r') + 1);
    EXPECT_FALSE(hasControlCharacter(withoutLineEnds)) << shown;
    // Quoted as a shell reads it back, or escaped as JSON (stat).
    EXPECT_TRUE(shown.find("$'\\033'") != std::string::npos || shown.find("\\u001b") != std::string::npos) << shown;
  }
}

TEST_F(DaemonTest, SIGTERMEndsTheHostWhileAViewWaitsOnTheServiceAndKeepsWhatWasWritten) {
  if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the daemon's views need real mounts";
  service().put("a", {fp::ItemIdentifier::rootContainer().rawValue(), "a.txt", false, "alpha", 1});
  start("fetch", true);
  manager_.addDomain(kDomain, {});
  const std::filesystem::path folder = dir_.path() / "home" / "Vantrel" / "Work";
  eventually([&] { return std::filesystem::exists(folder / "a.txt"); });
  // A reader whose open waits for a fetch the service never finishes...
  std::jthread reader([file = folder / "a.txt"] {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
  });
  eventually([&] { return std::ranges::count(requests(), std::string("fetch a")) == 1; });
  // ... and a new file written and still open.
  const int fd = ::open((folder / "new.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string written = "written before the stop";
  ASSERT_EQ(::write(fd, written.data(), written.size()), static_cast<ssize_t>(written.size()));

  const std::optional<int> status = stopWithin(SIGTERM, std::chrono::seconds(60));
  ASSERT_TRUE(status) << "the host did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ::close(fd);

  start();
  eventually([&] {
    const auto made = entries();
    return std::ranges::any_of(made, [&](const auto& entry) {
      return entry.second.name == "new.txt" && entry.second.contents == written;
    });
  });
}

// The tool's put of a file from a view: the host reads it from its domain,
// not through its own view, so a fetch the service never finishes holds no
// request past SIGTERM (a read of the view would wait for the fetch, and the
// stop for the read).
TEST_F(DaemonTest, SIGTERMEndsTheHostWhileThePutOfAFileFromAViewWaitsForItsFetch) {
  if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened here: the daemon's views need real mounts";
  service().put("a", {fp::ItemIdentifier::rootContainer().rawValue(), "a.txt", false, "alpha", 1});
  service_->put("d", {fp::ItemIdentifier::rootContainer().rawValue(), "Docs", true, "", 1});
  start("fetch", true);
  manager_.addDomain(kDomain, {});
  const std::filesystem::path folder = dir_.path() / "home" / "Vantrel" / "Work";
  eventually([&] { return std::filesystem::exists(folder / "a.txt") && std::filesystem::exists(folder / "Docs"); });
  std::jthread put([&] {
    runToEnd({VANTREL_FP, "put", kDomain.identifier, (folder / "a.txt").string(), "Docs"}, dir_.path() / "put.out",
             dir_.path() / "put.err", environment());
  });
  eventually([&] { return std::ranges::count(requests(), std::string("fetch a")) == 1; });

  const std::optional<int> status = stopWithin(SIGTERM, std::chrono::seconds(60));
  ASSERT_TRUE(status) << "the host did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(DaemonTest, AViewLeftWithItsConnectionOpenIsDetachedAtTheNextStart) {
  if (!fuseAvailable() || ::geteuid() != 0) GTEST_SKIP() << "mounting a bare FUSE connection needs root";
  service().put("a", {fp::ItemIdentifier::rootContainer().rawValue(), "a.txt", false, "alpha", 1});
  start("", true);
  manager_.addDomain(kDomain, {});
  const std::filesystem::path folder = dir_.path() / "home" / "Vantrel" / "Work";
  eventually([&] { return std::filesystem::exists(folder / "a.txt"); });
  ASSERT_EQ(kill(SIGTERM), 0);

  // What a host leaves when it dies while another process still holds its
  // device: a view whose requests nobody answers (a stat there waits for ever).
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  ASSERT_GE(device, 0);
  const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0";
  ASSERT_EQ(::mount("stale-view", folder.c_str(), "fuse.vantrel", MS_NOSUID | MS_NODEV, options.c_str()), 0)
      << std::strerror(errno);
  // Told apart by its source: numbers of the table may be reused by the next view.
  const auto staleMounted = [] {
    return readFile("/proc/self/mountinfo").find(" - fuse.vantrel stale-view ") != std::string::npos;
  };
  ASSERT_TRUE(staleMounted());

  const pid_t pid = testing::spawn(daemonArguments(true), environment(), dir_.path(), {}, dir_.path() / "daemon.err");
  pid_ = pid;
  const bool detached = testing::eventually([&] { return !staleMounted(); });
  if (!detached) {
    kill(SIGKILL);  // it waits on the stale view for ever
    ::umount2(folder.c_str(), MNT_DETACH);
  }
  ::close(device);
  ASSERT_TRUE(detached) << readFile(dir_.path() / "daemon.err");
  eventually([&] { return client_.call("domains", Json::object(), {}).is_array(); });
  eventually([&] { return std::filesystem::exists(folder / "a.txt"); });  // its own view, served
}

}  // namespace
}  // namespace vantrel::host
