// The whole host as a user meets it: vantrel-fileproviderd with the real
// extension plug-in against the fake service over loopback HTTPS, and
// vantrel-fp run as a separate process for every step. The test process
// plays the application: it signs in (tokens in the real Secret Service),
// stores the account record, registers the domain and, for the share link,
// answers on the application's instance socket; web pages open through an
// xdg-open on the daemon's PATH that only records what it was given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/client/host_client.h"
#include "host/client/socket_manager.h"
#include "host/daemon/daemon_test_support.h"
#include "platform/instance/instance_socket.h"
#include "platform/instance/threaded_instance_server_test_support.h"
#include "platform/base/resident_memory_test_support.h"
#include "platform/keychain/secret_service_keychain.h"
#include "sync/account/finder_workspace_selection.h"
#include "sync/account/fake_account_test_support.h"
#include "sync/foundation/settings_test_support.h"

namespace vantrel::testing {
namespace {

using Json = nlohmann::json;
constexpr const char* kApplication = "com.vantrel.daemon-test";
constexpr const char* kWebOrigin = "https://app.vantrel.test";

// What a program run printed and how it ended.
struct Ran {
  int status = -1;  // the exit status; -1 when it did not exit
  std::string out;
  std::string err;
};

class DaemonExtensionTest : public FakeAccountTest {
 protected:
  void SetUp() override {
    FakeAccountTest::SetUp();
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "No D-Bus session, so no Secret Service: run under dbus-run-session and scripts/keyring-session";
    }
    for (const char* folder : {"home", "state", "runtime", "bin", "work"}) std::filesystem::create_directories(root_ / folder);
    ::chmod((root_ / "runtime").c_str(), 0700);
    layOutBundle();
    // This process is the application: its settings come from the same keys
    // (a keychain group of its own, so that tests running at once keep apart),
    // its tokens go where the extension reads them (the user's Secret
    // Service), its record into the container.
    settings_.emplace(bundle::Bundle(root_ / "Vantrel.app/Contents/PlugIns/VantrelFileProvider.appex", extensionInfo()),
                      bundle::ContainerLocator(root_));
    services = AccountServices::make(std::make_shared<keychain::SecretServiceKeychain>(), fakeNetwork(fake),
                                     fake.baseURL(fake::FakeHost::signIn));
    signIn();
    account.emplace(installAccount());
    domain = account->domain(settings().mode());
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    startDaemon();
    host::SocketManager(client().socket()).addDomain(domain, {});
  }

  void TearDown() override {
    if (daemon > 0) {
      ::kill(daemon, SIGTERM);
      ::waitpid(daemon, nullptr, 0);
    }
    if (account) {
      session().beginSignOut({});
      session().finishSignOut({});
    }
    FakeAccountTest::TearDown();
  }

  // The bundle as the build lays it out, with the real plug-in and the keys
  // of this fake service.
  void layOutBundle() {
    const auto app = root_ / "Vantrel.app";
    const auto appex = app / "Contents/PlugIns/VantrelFileProvider.appex";
    std::filesystem::create_directories(appex / "Contents");
    std::ofstream(app / "Contents/Info.json") << Json{{"CFBundleIdentifier", kApplication}}.dump();
    std::ofstream(appex / "Contents/Info.json") << Json(extensionInfo()).dump();
    std::filesystem::create_symlink(std::filesystem::path(VANTREL_EXTENSION_BUNDLE) / "libVantrelFileProvider.so",
                                    appex / "libVantrelFileProvider.so");
    std::ofstream(root_ / "bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (root_ / "opened").string()
                                           << "\"\n";
    ::chmod((root_ / "bin/xdg-open").c_str(), 0700);
  }

  // The extension's keys: the build's actions, this fake service and web
  // origin, and a keychain group of this test's own.
  nlohmann::json::object_t extensionInfo() const {
    nlohmann::json::object_t info = stagingInfo(fake.apiURL());
    info["CFBundleIdentifier"] = "com.vantrel.sync.FileProvider";
    info["VantrelKeychainGroup"] = "TEAM.com.vantrel.daemon-test-" + std::to_string(::getpid());
    info["VantrelWebOrigin"] = kWebOrigin;
    const Json built = Json::parse(readFile(std::filesystem::path(VANTREL_EXTENSION_BUNDLE) / "Contents/Info.json"));
    info["NSExtensionFileProviderActions"] = built.at("NSExtensionFileProviderActions");
    routeToFake(info);
    return info;
  }

  // The keys that make the extension trust the fake's authority and reach
  // its host names on loopback.
  void routeToFake(nlohmann::json::object_t& info) const;

  std::vector<std::string> environment() const {
    return environmentWith({{"HOME", (root_ / "home").string()},
                            {"XDG_STATE_HOME", (root_ / "state").string()},
                            {"XDG_CONFIG_HOME", (root_ / "home/.config").string()},
                            {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
                            {"XDG_DATA_HOME", root_.string()},
                            {"PATH", (root_ / "bin").string() + ":" + std::getenv("PATH")}});
  }

  void startDaemon() {
    daemon = spawn({VANTREL_FILEPROVIDERD, "--bundle", (root_ / "Vantrel.app").string(), "--no-views"}, environment(),
                   root_);
    eventually([&] { return client().call("domains", Json::object(), {}).is_array(); });
  }

  // Runs vantrel-fp with `args` in `folder` and waits for it.
  Ran fp(std::vector<std::string> args, const std::filesystem::path& folder = {}) const {
    args.insert(args.begin(), VANTREL_FP);
    const pid_t pid = spawn(args, environment(), folder.empty() ? root_ / "work" : folder, root_ / "out", root_ / "err");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(root_ / "out"), readFile(root_ / "err")};
  }
  // The same, which must succeed; returns its output.
  std::string ok(const std::vector<std::string>& args) const {
    const Ran ran = fp(args);
    EXPECT_EQ(ran.status, 0) << ::testing::PrintToString(args) << ": " << ran.err;
    return ran.out;
  }

  // The service's live item named `name` under `parent` of `workspace`.
  const Components::Schemas::Item* serviceItem(const std::string& workspace, const std::string& parent,
                                               const std::string& name) {
    for (const auto& item : fake.state()->children(workspace, parent, false)) {
      if (item.name == name) return fake.state()->findItem(workspace, item.id);
    }
    return nullptr;
  }

  std::optional<AccountMount> account;
  fp::Domain domain{"unset", "unset"};
  pid_t daemon = -1;

  host::HostClient client() const { return host::HostClient(root_ / "runtime" / "vantrel" / "fileproviderd.sock"); }
};


void DaemonExtensionTest::routeToFake(nlohmann::json::object_t& info) const {
  info["VantrelTrustedAuthorities"] = fake.certificateAuthorityFile().string();
  Json routes = Json::object();
  for (const fake::FakeHost host : {fake::FakeHost::api, fake::FakeHost::signIn, fake::FakeHost::storage}) {
    routes[std::string(fake::hostName(host))] = fake.port();
  }
  info["VantrelLoopbackRoutes"] = routes;
  info["VantrelSignInServiceURL"] = fake.baseURL(fake::FakeHost::signIn);
}

// Whether the listing vantrel-fp prints for `path` names `name`.
bool lists(const Ran& ran, const std::string& name) {
  return ran.status == 0 && ran.out.find(" " + name + "  [") != std::string::npos;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST_F(DaemonExtensionTest, TheToolsWritesReachTheServiceAndAnotherProcesssSignalBringsItsChanges) {
  const std::string d = domain.identifier;
  eventually([&] { return lists(fp({"ls", d, ""}), "design") && lists(fp({"ls", d, ""}), "legal"); });

  ok({"mkdir", d, "design", "Plans"});
  const auto* plans = serviceItem(kWorkspaceA, kRootA, "Plans");
  ASSERT_NE(plans, nullptr);
  const std::string plansID = plans->id;
  std::ofstream(root_ / "work/notes.txt") << "first draft";
  ok({"put", d, "notes.txt", "design/Plans"});
  const auto* notes = serviceItem(kWorkspaceA, plansID, "notes.txt");
  ASSERT_NE(notes, nullptr);
  const std::string notesID = notes->id;
  EXPECT_EQ(notes->size, 11);

  ok({"mv", d, "design/Plans/notes.txt", "design", "final.txt"});
  ASSERT_NE(serviceItem(kWorkspaceA, kRootA, "final.txt"), nullptr);
  EXPECT_EQ(serviceItem(kWorkspaceA, kRootA, "final.txt")->id, notesID);

  ok({"trash", d, "design/final.txt"});
  EXPECT_TRUE(fake.state()->findItem(kWorkspaceA, notesID)->trashRootId.has_value());
  EXPECT_TRUE(lists(fp({"trashed", d}), "final.txt"));
  ok({"restore", d, "final.txt", "design"});
  EXPECT_FALSE(fake.state()->findItem(kWorkspaceA, notesID)->trashRootId.has_value());
  eventually([&] { return lists(fp({"ls", d, "design"}), "final.txt"); });

  ok({"rm", d, "design/final.txt"});
  EXPECT_EQ(fake.state()->findItem(kWorkspaceA, notesID), nullptr);

  // Another user's file arrives once another process signals the working set.
  fake.state()->addFile(kWorkspaceA, kRootA, "remote.txt", "from elsewhere");
  ok({"signal", d});
  EXPECT_TRUE(eventually([&] { return lists(fp({"ls", d, "design"}), "remote.txt"); }));
  EXPECT_EQ(readFile(firstLine(ok({"fetch", d, "design/remote.txt"}))), "from elsewhere");
}

TEST_F(DaemonExtensionTest, RemovingTheDomainKeepsAFileTheServiceNeverGot) {
  const std::string d = domain.identifier;
  eventually([&] { return lists(fp({"ls", d, ""}), "design"); });
  auto offline = fake::Fault::of(fake::FaultKind::dropBeforeHandling, "", ".*");
  offline.times = std::nullopt;
  fake.state()->faults.add(offline);
  std::ofstream(root_ / "work/unsent.txt") << "only here";
  fp({"put", d, "unsent.txt", "design"});  // refused as offline: kept to send later

  const auto preserved =
      host::SocketManager(client().socket()).removeDomain(domain, fp::DomainRemovalMode::preserveDirtyUserData, {});
  ASSERT_TRUE(preserved);
  EXPECT_EQ(readFile(*preserved / "design" / "unsent.txt"), "only here");  // in the folder it was put in
  EXPECT_TRUE(host::SocketManager(client().socket()).domains({}).empty());
}

TEST_F(DaemonExtensionTest, TheActionsAreOfferedByTheItemsRightsAndRunFromTheCommandLine) {
  const std::string d = domain.identifier;
  const std::string shared = fake.state()->addFile(kWorkspaceA, kRootA, "a.txt", "a").id;
  fake.state()->addFile(kWorkspaceB, kRootB, "b.txt", "b");
  ok({"signal", d});
  eventually([&] { return lists(fp({"ls", d, "design"}), "a.txt") && lists(fp({"ls", d, "legal"}), "b.txt"); });

  const std::string share = "com.vantrel.copy-share-link  Copy Share Link\n";
  const std::string view = "com.vantrel.view-on-web  View on Website\n";
  EXPECT_EQ(ok({"actions", "--domain", d, "design/a.txt"}), share + view);
  EXPECT_EQ(ok({"actions", "--domain", d, "legal/b.txt"}), view);  // a reader's
  EXPECT_EQ(ok({"actions", "--domain", d, ""}), "");

  // The share link goes to the running application's clipboard.
  std::mutex mutex;
  std::vector<std::string> copied;
  {
    const instance::ThreadedInstanceServer application(
        instance::socketPath(kApplication), {.open = {}, .setClipboardText = [&](const std::string& text) {
                                               const std::lock_guard lock(mutex);
                                               copied.push_back(text);
                                               return true;
                                             }});
    ok({"action", "copy-share-link", "--domain", d, "design/a.txt"});
  }
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_TRUE(copied[0].starts_with("https://")) << copied[0];
  const Ran noApplication = fp({"action", "copy-share-link", "--domain", d, "design/a.txt"});
  EXPECT_EQ(noApplication.status, 1);
  EXPECT_EQ(noApplication.err, "vantrel-fp: Could not write the share link to the clipboard.\n");

  // The item's page opens, named by its file in the domain's folder.
  const auto folder = root_ / "home/Vantrel" / domain.displayName;
  ok({"action", "view-on-web", (folder / "design/a.txt").string()});
  EXPECT_EQ(readFile(root_ / "opened"),
            std::string(kWebOrigin) + "/workspaces/" + kWorkspaceA + "/items/" + shared + "\n");

  // What is not offered is refused before the extension is asked.
  const std::size_t shareRequests = requestsTo(fake::FakeHost::api, "POST", ".*/share-link");
  const Ran reader = fp({"action", "copy-share-link", "--domain", d, "legal/b.txt"});
  EXPECT_EQ(reader.status, 1);
  EXPECT_EQ(reader.err, "vantrel-fp: Copy Share Link is not offered for this selection.\n");
  const Ran unknown = fp({"action", "delete-everything", "--domain", d, "design/a.txt"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "vantrel-fp: Vantrel has no action \"delete-everything\".\n");
  EXPECT_EQ(requestsTo(fake::FakeHost::api, "POST", ".*/share-link"), shareRequests);
}

TEST_F(DaemonExtensionTest, TheFileManagersEntryHandsOddNamesOverAsTheyAre) {
  const std::string d = domain.identifier;
  const std::string odd = "-n 'quoted' \"$(touch pwned)\" $HOME;.txt";
  const std::string oddID = fake.state()->addFile(kWorkspaceA, kRootA, odd, "x").id;
  ok({"signal", d});
  eventually([&] { return lists(fp({"ls", d, "design"}), odd); });

  // As Nautilus starts its scripts: in the selection's folder, with the
  // selected names as arguments.
  const auto folder = root_ / "home/Vantrel" / domain.displayName / "design";
  std::filesystem::create_directories(folder);  // no view is mounted here: only the path counts
  const pid_t pid = spawn({VANTREL_ACTION_SCRIPT, "view-on-web", odd}, environment(), folder);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(root_ / "opened"), std::string(kWebOrigin) + "/workspaces/" + kWorkspaceA + "/items/" + oddID + "\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "pwned"));
}

}  // namespace
// The positive number in the environment variable `name`; `fallback` when
// it is unset or not one.
long environmentNumber(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  return end != value && *end == '\0' && number > 0 ? number : fallback;
}

// The daemon's resident memory in KiB (VmRSS); 0 when it cannot be read.
std::int64_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return 0;
}

// The memory figure of the load run (scripts/load workspaces): twenty
// workspaces switched on, each folder listed and the working set enumerated
// (every workspace's index open), then switched off and the working set
// enumerated again (their indexes closed), several times. The figure must
// not grow with the number of switches. Shortened here; the load run gives
// each workspace more files and switches more often.
TEST_F(DaemonExtensionTest, TwentyWorkspacesSwitchedOnAndOff) {
  const std::string d = domain.identifier;
  const long cycles = environmentNumber("VANTREL_WORKSPACE_CYCLES", 2);
  const long files = environmentNumber("VANTREL_WORKSPACE_FILES", 10);
  std::vector<std::pair<std::string, std::string>> workspaces{{kWorkspaceA, kRootA}, {kWorkspaceB, kRootB}};
  std::vector<std::string> folders{"design", "legal"};
  {
    auto state = fake.state();
    for (int i = 0; i < 18; ++i) {
      char id[40];
      char rootID[40];
      std::snprintf(id, sizeof id, "0d%06d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", i);
      std::snprintf(rootID, sizeof rootID, "1d%06d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", i);
      folders.push_back("team-" + std::to_string(i));
      state->addWorkspace(id, "Team " + std::to_string(i), folders.back(), rootID);
      state->setMembership(kUserID, id, fake::Role::editor);
      workspaces.emplace_back(id, rootID);
    }
    for (const auto& [id, rootID] : workspaces) {
      for (long n = 0; n < files; ++n) state->addFile(id, rootID, "f" + std::to_string(n) + ".txt", "contents");
    }
  }
  account.emplace(AccountMount::load(settings())->refresh(settings(), api(), {}));
  const auto switchAll = [&](bool enabled) {
    for (const auto& entry : account->catalog().workspaces) {
      FinderWorkspaceSelection::setEnabled(enabled, entry, settings(), *account, {});
    }
    ok({"signal", d, fp::ItemIdentifier::rootContainer().rawValue()});
    ok({"signal", d});
  };
  // stat lists the folders on its way and answers with one item, whatever the folder's size.
  const auto listed = [&](const std::string& folder) {
    return lists(fp({"ls", d, ""}), folder) && fp({"stat", d, folder + "/f0.txt"}).status == 0;
  };

  std::vector<std::int64_t> served;
  std::vector<std::int64_t> off;
  for (long cycle = 0; cycle < cycles; ++cycle) {
    switchAll(true);
    for (const std::string& folder : folders) ASSERT_TRUE(eventually([&] { return listed(folder); })) << folder;
    served.push_back(residentKiB(daemon));
    switchAll(false);
    ASSERT_TRUE(eventually([&] { return fp({"ls", d, ""}).out.empty(); }));
    off.push_back(residentKiB(daemon));
    std::printf("daemon workspaces: cycle %ld: %lld KiB served, %lld KiB off\n", cycle + 1,
                static_cast<long long>(served.back()), static_cast<long long>(off.back()));
    std::fflush(stdout);
  }
  std::printf("daemon workspaces: %zu workspaces of %ld files switched on and off %ld times; resident memory %lld "
              "KiB served and %lld KiB off the first time, %lld KiB served and %lld KiB off the last\n",
              workspaces.size(), files, cycles, static_cast<long long>(served.front()),
              static_cast<long long>(off.front()), static_cast<long long>(served.back()),
              static_cast<long long>(off.back()));
  ::testing::Test::RecordProperty("rss_served_first_kib", std::to_string(served.front()));
  ::testing::Test::RecordProperty("rss_served_last_kib", std::to_string(served.back()));
  // Generous: allocator caches settle; an index kept (or leaked) per switch grows without end.
  if (kMemoryIsMeasured) {
    EXPECT_LE(served.back(), served.front() + served.front() / 2 + 32 * 1024);
  }
}

}  // namespace vantrel::testing
