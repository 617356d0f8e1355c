/*
 * Tests the opener against a portal served on a private bus and a shell script standing in for
 * xdg-open. Both record what they receive, so each test can tell which route ran and with what
 * text. The fixture points PATH at a temporary folder holding the script, and the opener finds it
 * there as it would the real program. Reaping is checked by listing this process's children in
 * /proc, where an unreaped child would still show up.
 */
#include "platform/desktop/desktop_url_opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/desktop_error.h"
#include "platform/desktop/private_bus_test_support.h"

namespace vantrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The argument types have to match what the opener sends, (ssa{sv}), and the reply it expects,
// (o).
constexpr const char* kPortalIntrospection = R"(
<node>
  <interface name="org.freedesktop.portal.OpenURI">
    <method name="OpenURI">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
  </interface>
</node>)";

// A desktop portal on the test's own bus that records each OpenURI call (as
// GVariant text) and answers with a request handle, or an error when told to.
class Portal {
 public:
  Portal(const PrivateBus& bus, bool fails)
      : service_(bus.address(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kPortalIntrospection,
                 [this, fails](const std::string& method, GVariant* parameters) -> GVariant* {
                   // The lock covers the list shared by this handler and calls().
                   const std::lock_guard lock(mutex_);
                   gchar* text = g_variant_print(parameters, FALSE);
                   calls_.push_back(method + text);
                   g_free(text);
                   return fails ? nullptr : g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1_1/t");
                 }) {}

  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  // Declared last so that it is built after, and destroyed before, the mutex and list its handler
  // uses.
  FakeBusService service_;
};

// PATH leads to a fake xdg-open that records its arguments, one a line, and
// exits with the status in the file "status" (0 when there is none).
class DesktopURLOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the string afterwards holds the real folder
    // name.
    std::string pattern = (fs::temp_directory_path() / "vantrel-opener-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // Kept for TearDown. The test's PATH has folder_ first, then the system folders, where the
    // scripts find cat, touch and sleep.
    previousPath_ = std::getenv("PATH");
    ::setenv("PATH", (folder_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", previousPath_.c_str(), 1);
    fs::remove_all(folder_);
  }

  void installLauncher(const std::string& body) {
    std::ofstream(folder_ / "xdg-open") << "#!/bin/sh\n" << body;
    fs::permissions(folder_ / "xdg-open", fs::perms::owner_all);
  }
  void installRecordingLauncher() {
    // printf repeats its format for each argument, so a URL split in two would show as two lines.
    // For the exit status, a "status" file holding 4 gives 4; without the file cat fails and echo
    // supplies 0.
    installLauncher("printf '%s\\n' \"$@\" > '" + (folder_ / "arguments").string() + "'\n" +
                    "exit $(cat '" + (folder_ / "status").string() + "' 2>/dev/null || echo 0)\n");
  }
  void setLauncherStatus(int status) { std::ofstream(folder_ / "status") << status; }
  // The arguments xdg-open was given; none when it did not run.
  std::optional<std::string> launcherArguments() const {
    std::ifstream file(folder_ / "arguments");
    // A missing file means the script never ran, which differs from a run without arguments.
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  DesktopURLOpener openerOn(const std::string& address) {
    return DesktopURLOpener({.busAddress = address, .portalTimeout = 10s});
  }

  static Url url(const char* text) { return Url::parse(text).value(); }

  // The names of this process's children, zombies included, but for the
  // test's bus daemon.
  static std::vector<std::string> children() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream file(entry.path() / "stat");
      std::string stat;
      // Entries of /proc that are not processes, and processes that have just gone, give no usable
      // line and are skipped.
      if (!std::getline(file, stat) || stat.find(')') == std::string::npos) continue;
      const std::size_t open = stat.find('(');
      // A process name may itself contain spaces or parentheses, so it runs from the first "(" to
      // the last ")". From "12 (a) b) S 7" the name is "a) b", and skipping two characters past
      // the last ")" leaves "S 7": the state and the parent.
      const std::size_t close = stat.rfind(')');
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      const std::string name = stat.substr(open + 1, close - open - 1);
      if (parent == ::getpid() && name != "dbus-daemon") names.push_back(name);
    }
    return names;
  }

  PrivateBus bus;
  fs::path folder_;
  std::string previousPath_;
};

TEST_F(DesktopURLOpenerTest, ThePortalOpensThePageWhenItAnswers) {
  installRecordingLauncher();
  // Built before the opener runs, so the portal's name is owned when the call arrives.
  const Portal portal(bus, false);
  openerOn(bus.address()).open(url("https://app.vantrel.example/workspaces/w/items/i"), {});
  EXPECT_EQ(portal.calls(),
            std::vector<std::string>{"OpenURI('', 'https://app.vantrel.example/workspaces/w/items/i', {})"});
  // With the portal answering, the launcher must not run as well, or the page would open twice.
  EXPECT_EQ(launcherArguments(), std::nullopt);
}

TEST_F(DesktopURLOpenerTest, WithoutAWorkingPortalXdgOpenGetsTheURLAsItsOneArgumentAndIsReaped) {
  installRecordingLauncher();
  // Characters a shell would act on reach xdg-open untouched.
  const char* text = "https://app.vantrel.example/items/i?a=1&b=$(touch%20x);c='d'!*";
  {
    // A second bus on which nobody owns the portal's name, so the call fails without reaching a
    // service.
    const PrivateBus emptyBus;
    openerOn(emptyBus.address()).open(url(text), {});
    EXPECT_EQ(launcherArguments(), std::string(text) + "\n");
    EXPECT_EQ(children(), std::vector<std::string>{});
  }
  // Removes the first run's record, so the next check cannot pass on old output.
  fs::remove(folder_ / "arguments");
  const Portal failing(bus, true);
  openerOn(bus.address()).open(url("http://localhost:8080/x"), {});
  // The portal was asked once and its error led to the launcher, rather than to a retry.
  EXPECT_EQ(failing.calls().size(), 1u);
  EXPECT_EQ(launcherArguments(), "http://localhost:8080/x\n");
  EXPECT_EQ(children(), std::vector<std::string>{});
}

TEST_F(DesktopURLOpenerTest, AFailingOrMissingXdgOpenIsAnError) {
  installRecordingLauncher();
  setLauncherStatus(4);
  // No portal runs on this bus, so the launcher's exit status 4 decides the result.
  EXPECT_THROW(openerOn(bus.address()).open(url("https://app.vantrel.example/"), {}), DesktopError);
  EXPECT_EQ(children(), std::vector<std::string>{});
  // PATH is then narrowed to the folder alone, so that an xdg-open installed on the system cannot
  // be found instead.
  fs::remove(folder_ / "xdg-open");
  ::setenv("PATH", folder_.c_str(), 1);
  try {
    openerOn(bus.address()).open(url("https://app.vantrel.example/"), {});
    ADD_FAILURE() << "no error";
  } catch (const DesktopError& error) {
    EXPECT_EQ(error.code(), DesktopError::urlNotOpened);
  }
}

TEST_F(DesktopURLOpenerTest, OnlyWebPagesAreOpened) {
  installRecordingLauncher();
  const Portal portal(bus, false);
  // Covers other schemes, an https URL without a host, a relative reference with no scheme, and a
  // URL where "https" appears only after another scheme.
  for (const char* text : {"file:///etc/passwd", "javascript:alert(1)", "ftp://files.example/x", "https:///no-host",
                           "/workspaces/w", "vantrel-staging://reveal/w/i", "x-scheme-handler:https://a.example"}) {
    SCOPED_TRACE(text);
    try {
      openerOn(bus.address()).open(url(text), {});
      ADD_FAILURE() << "no error";
    } catch (const DesktopError& error) {
      EXPECT_EQ(error.code(), DesktopError::urlRefused);
    }
  }
  // Neither route was tried for any of the refused URLs.
  EXPECT_TRUE(portal.calls().empty());
  EXPECT_EQ(launcherArguments(), std::nullopt);
  EXPECT_NO_THROW(openerOn(bus.address()).open(url("HTTPS://APP.VANTREL.EXAMPLE/"), {}));
}

TEST_F(DesktopURLOpenerTest, AStopEndsAWaitingXdgOpenAndReapsIt) {
  const fs::path started = folder_ / "started";
  // exec keeps the shell's process id, so SIGTERM hits sleep itself. Without it the shell would
  // die and leave sleep running. The file shows that the script has started.
  installLauncher("touch '" + started.string() + "'\nexec sleep 600\n");
  std::stop_source stop;
  std::atomic<bool> returned = false;
  // Stops only once the script is running, so the test covers the wait and not the check on entry.
  // `returned` ends the loop if open() comes back before the file exists; otherwise joining the
  // thread would hang.
  std::jthread stopper([&] {
    while (!fs::exists(started) && !returned) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  EXPECT_THROW(openerOn(bus.address()).open(url("https://app.vantrel.example/"), stop.get_token()), CancellationError);
  returned = true;
  EXPECT_EQ(children(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrel::desktop
