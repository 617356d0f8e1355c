// The application delegate: the launch order, the update-feed key's
// presence rule, the URLs the desktop hands over, and the update driver's
// callbacks.
#include "Vantrel/shell/app_delegate.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Vantrel/model/instance_server.h"
#include "Vantrel/shell/shell_test_support.h"
#include "platform/instance/instance_lock.h"
#include "platform/instance/instance_socket.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// Builds a delegate on the environment ShellTest provides, with launch steps replaced by ones that
// write to `launch`, so that a test can compare the order as one list. make() may be called again
// within a test.
class AppDelegateTest : public ShellTest {
 protected:
  void TearDown() override {
    // Gone before the base tears down: the delegate was built from the base's environment, clock,
    // file provider and alerts.
    delegate.reset();
    ShellTest::TearDown();
  }

  // A delegate whose bundle has `info`; every step of the launch is logged.
  VantrelAppDelegate& make(nlohmann::json::object_t info) {
    CompanionEnvironment model = environment();
    // Copied before the member is replaced: the wrapper has to call the former loader, not itself.
    const auto load = model.loadSettings;
    model.loadSettings = [this, load] {
      launch.push_back("model start");
      return load();
    };
    ShellEnvironment shell;
    // `info` is captured by value because the delegate reads its bundle after make() has returned.
    // The count shows whether it reads again.
    shell.mainBundle = [this, info] {
      ++bundleReads;
      return bundle::Bundle("/opt/Vantrel.app", info);
    };
    shell.startCrashReporting = [this] {
      launch.push_back("crash reporting");
      return false;
    };
    shell.makeUpdater = [this](UpdaterDriverDelegate&) -> std::unique_ptr<Updater> {
      launch.push_back("updater made");
      // The menu is looked for when start() runs, not when the controller is made, because the
      // menu is still being made at this point of the launch.
      auto made = std::make_unique<LoggingUpdater>(launch, [this] { return delegate->statusMenu() != nullptr; });
      updater = made.get();
      return made;
    };
    shell.trayAvailable = [this] { return trayAvailable; };
    shell.workspaceTab = WorkspaceTabServices{clock, fileProvider, alerts};
    // On a repeated call the new delegate is constructed first and the previous one destroyed
    // after it; references to the previous one are then invalid.
    delegate = std::make_unique<VantrelAppDelegate>(std::move(model), std::move(shell));
    return *delegate;
  }

  // A controller that checks nothing and records its start, with a note when the status menu
  // already exists.
  class LoggingUpdater final : public Updater {
   public:
    LoggingUpdater(std::vector<std::string>& log, std::function<bool()> menuExists)
        : log_(log), menuExists_(std::move(menuExists)) {}
    void start() override { log_.push_back(menuExists_() ? "updater start, menu present" : "updater start"); }
    bool canCheckForUpdates() const override { return true; }
    void checkForUpdates() override {}

   private:
    std::vector<std::string>& log_;
    std::function<bool()> menuExists_;
  };

  std::vector<std::string> launch;
  bool trayAvailable = true;
  int bundleReads = 0;
  Updater* updater = nullptr;
  // The last member, so destroyed first, while `launch` still exists for its updater.
  std::unique_ptr<VantrelAppDelegate> delegate;
};

TEST_F(AppDelegateTest, LaunchesInOrder) {
  make({{std::string(kUpdateFeedKey), "https://updates.vantrel.test/feed"}}).applicationDidFinishLaunching();
  // The model starts detached, so its entry may come after the launch call has returned; the log
  // is complete once the model is ready.
  ASSERT_TRUE(runUntil([&] { return delegate->companion().readyForReveal(); }));
  EXPECT_EQ(launch, (std::vector<std::string>{"crash reporting", "updater made", "updater start, menu present",
                                              "model start"}));
  EXPECT_FALSE(delegate->settingsWindow().built()) << "the window is built on first use";
}

TEST_F(AppDelegateTest, OnlyThePresenceOfTheFeedKeyCounts) {
  // One string and two values that are none: a rule that asked for a string would turn down 42 and
  // null.
  for (const nlohmann::json& value : {nlohmann::json(""), nlohmann::json(42), nlohmann::json(nullptr)}) {
    launch.clear();
    make({{std::string(kUpdateFeedKey), value}});
    EXPECT_NE(delegate->updater(), nullptr) << value.dump();
  }
  launch.clear();
  // The loop's delegates have counted too. From here the launch makes the one read, and the two
  // updater() calls below get the kept null.
  bundleReads = 0;
  make({}).applicationDidFinishLaunching();
  EXPECT_EQ(delegate->updater(), nullptr);
  EXPECT_EQ(delegate->updater(), nullptr);
  EXPECT_EQ(bundleReads, 1) << "none is kept too";
  EXPECT_NE(delegate->statusMenu(), nullptr);
  ASSERT_TRUE(runUntil([&] { return delegate->companion().readyForReveal(); }));
  EXPECT_EQ(launch, (std::vector<std::string>{"crash reporting", "model start"}));
}

TEST_F(AppDelegateTest, OpensRevealLinksOfItsSchemeOnly) {
  VantrelAppDelegate& app = make({});
  Companion& model = app.companion();
  int notified = 0;
  QObject::connect(&model, &Companion::pendingRevealChanged, [&] { ++notified; });
  // In upper case, which still has to match the program's scheme.
  const std::string link = std::string("VANTREL-STAGING://reveal/") + kWorkspaceA + "/" + kItem;
  app.open({"https://vantrel.test/x", "no-scheme", link});
  EXPECT_EQ(model.pendingReveal(), Url::parse(link)) << "not started yet: the link waits";
  EXPECT_EQ(notified, 1);
  app.open({link});
  EXPECT_EQ(notified, 1) << "the same link again tells nobody";
  const std::string other = std::string("vantrel-staging://reveal/") + kWorkspaceB + "/" + kItem;
  // Each differs from the link waiting when it arrives, first `link`, then `other`, so both
  // notify: 1 + 2 = 3.
  app.open({other, link});
  EXPECT_EQ(model.pendingReveal(), Url::parse(link)) << "the last of several waits";
  EXPECT_EQ(notified, 3);
}

TEST_F(AppDelegateTest, UpdateCallbacksKeepUpdateAvailableCurrent) {
  VantrelAppDelegate& app = make({{std::string(kUpdateFeedKey), "x"}});
  EXPECT_TRUE(app.supportsGentleScheduledUpdateReminders());
  // Not asked for by the user, so it is flagged until the session ends; the one the user asked
  // for, below, leaves the flag false.
  app.willHandleShowingUpdate(false);
  EXPECT_TRUE(app.updates().updateAvailable());
  app.willFinishUpdateSession();
  EXPECT_FALSE(app.updates().updateAvailable());
  app.willHandleShowingUpdate(true);
  EXPECT_FALSE(app.updates().updateAvailable());
}

// A second start of the program itself, against an instance served here.
class SecondStartTest : public AppDelegateTest {
 protected:
  void SetUp() override {
    AppDelegateTest::SetUp();
    // A runtime directory under the test's root, private to the owner as the XDG rules ask, keeps
    // the socket and lock apart from those of a running Vantrel.
    const std::filesystem::path runtime = root_ / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // Copied, since setenv() may invalidate what getenv() returned; left empty when unset, so that
    // TearDown() unsets it again.
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) saved_ = previous;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  void TearDown() override {
    // First the server, whose callbacks use the delegate, then the lock it served under, and the
    // delegate last, in the base.
    server.reset();
    held.clear();
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
    AppDelegateTest::TearDown();
  }

  // Serves `app` at the socket as the running instance does, holding its lock.
  void serve(VantrelAppDelegate& app) {
    const std::filesystem::path socket = instance::socketPath("com.vantrel.app");
    // Kept from an earlier serve() in the same test, the lock is not acquired twice.
    if (held.empty()) {
      std::optional<instance::InstanceLock> lock = instance::InstanceLock::tryAcquire(instance::lockPathOf(socket));
      ASSERT_TRUE(lock);
      held.push_back(std::move(*lock));
    }
    server = std::make_unique<InstanceServer>([this, &app](const std::vector<std::string>& urls) {
      app.open(urls);
      ++openRequests;
    });
    server->onReopen([&app] { app.reopen(); });
    server->onActivationToken([this](const std::string& token) { tokens.push_back(token); });
    ASSERT_TRUE(server->listen(socket));
  }

  // Runs the program with `arguments` (and the activation token `token`,
  // when not empty) to its end; its exit code.
  int startAgain(const QStringList& arguments, const QString& token = {}) {
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The desktop running the tests may have set one, which would turn up in `tokens`.
    environment.remove("XDG_ACTIVATION_TOKEN");
    if (!token.isEmpty()) environment.insert("XDG_ACTIVATION_TOKEN", token);
    second.setProcessEnvironment(environment);
    second.start(VANTREL_PROGRAM, arguments);
    // The server answers from this process's event loop, so a blocking wait would hold up both
    // sides. -1 means the program had not ended in time.
    if (!runUntil([&] { return second.state() == QProcess::NotRunning; })) return -1;
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    lastError = second.readAllStandardError().toStdString();
    return second.exitCode();
  }

  std::unique_ptr<InstanceServer> server;
  std::vector<instance::InstanceLock> held;  // the running instance's lock, while it serves
  std::vector<std::string> tokens;  // the activation tokens handed on, in order
  int openRequests = 0;
  std::string lastError;

 private:
  std::optional<std::string> saved_;
};

TEST_F(SecondStartTest, HandsItsLinksToTheRunningInstanceInBatchesTheSocketCarries) {
  VantrelAppDelegate& app = make({});  // not started: the last link waits in the model
  serve(app);
  QStringList links;
  for (int n = 0; n < 6; ++n) {
    links << QString::fromStdString(std::string("vantrel-staging://reveal/") + kWorkspaceA + "/item-" +
                                    std::to_string(n));
  }
  links.insert(1, QString(instance::kMaxURLBytes + 1, 'x'));  // no link: left out, the rest still arrive
  EXPECT_EQ(startAgain(links, "token-of-the-click"), 0) << lastError;
  // The six valid links come in two requests; the wait ends after the second, which holds the last
  // link, item-5.
  ASSERT_TRUE(runUntil([&] { return openRequests == 2; }));
  EXPECT_EQ(app.companion().pendingReveal(), Url::parse(links.back().toStdString()));
  EXPECT_EQ(lastError.find("xxxx"), std::string::npos) << "an argument is never quoted";
  EXPECT_EQ(tokens, (std::vector<std::string>{"token-of-the-click", "token-of-the-click"})) << "with each batch";
}

TEST_F(SecondStartTest, ALinkOfItsSchemeTheSocketCannotCarryIsShownAsInvalid) {
  // Too long, or with a control character: the running instance still says
  // the link is invalid, as it does for any other bad link, instead of the
  // click doing nothing.
  VantrelAppDelegate& app = make({});
  app.applicationDidFinishLaunching();
  ASSERT_TRUE(runUntil([&] { return app.companion().readyForReveal(); }));
  serve(app);
  const QString reveal = QString("vantrel-staging://reveal/") + kWorkspaceA + "/";
  // The first is over the limit by its prefix, as the item alone takes kMaxURLBytes; the second
  // has a tab.
  const QStringList links = {reveal + QString(instance::kMaxURLBytes, 'a'), reveal + "item\tname"};
  for (const QString& link : links) {
    SCOPED_TRACE(link.size());
    // Emptied for each link, so that one alert means this link's alert.
    alerts->shown.clear();
    EXPECT_EQ(startAgain({link}), 0) << lastError;
    ASSERT_TRUE(runUntil([&] { return alerts->shown.size() == 1 && !app.companion().busy(); }));
    EXPECT_EQ(alerts->shown[0].informativeText,
              "This Show in File Manager link is invalid. Try again from your Vantrel Workspace.");
    EXPECT_EQ(lastError.find("aaaa"), std::string::npos) << "an argument is never quoted";
  }
}

TEST_F(SecondStartTest, AStartWithoutLinksShowsTheSettingsWindowWithATrayAsWithout) {
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "tray" : "no tray");
    trayAvailable = tray;
    tokens.clear();
    openRequests = 0;
    VantrelAppDelegate& app = make({});
    app.applicationDidFinishLaunching();
    EXPECT_EQ(app.settingsWindow().window().isVisible(), !tray) << "shown at launch only without a tray";
    // Hidden again, so that only the second start can make it visible.
    app.settingsWindow().window().hide();
    serve(app);
    EXPECT_EQ(startAgain({}, "kwin-7"), 0) << lastError;
    EXPECT_TRUE(runUntil([&] { return app.settingsWindow().window().isVisible(); }));
    EXPECT_EQ(openRequests, 0);
    EXPECT_EQ(tokens, std::vector<std::string>{"kwin-7"});
    // Its callbacks refer to this round's delegate, which the next make() destroys.
    server.reset();
    // Lets the detached model start end before its delegate goes.
    ASSERT_TRUE(runUntil([&] { return delegate->companion().readyForReveal(); }));
  }
}

// The program itself started twice at the same moment, again and again: one
// of the two hands over and ends, the other stays the one instance.
TEST_F(SecondStartTest, TwoSimultaneousStartsLeaveOneInstance) {
  std::filesystem::create_directories(root_ / "home");
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("HOME", QString::fromStdString((root_ / "home").string()));
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  environment.remove("XDG_ACTIVATION_TOKEN");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    QProcess starts[2];
    for (QProcess& start : starts) {
      start.setProcessEnvironment(environment);
      start.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    // Started in a loop of their own, after both are set up, to keep the starts close together.
    for (QProcess& start : starts) start.start(VANTREL_PROGRAM, {});
    const auto ended = [&] {
      return (starts[0].state() == QProcess::NotRunning) + (starts[1].state() == QProcess::NotRunning);
    };
    ASSERT_TRUE(runUntil([&] { return ended() > 0; })) << "neither start handed over";
    // Had both ended, starts[0] would be taken as the second and the check that the first still
    // runs would fail.
    QProcess& second = starts[0].state() == QProcess::NotRunning ? starts[0] : starts[1];
    QProcess& first = &second == &starts[0] ? starts[1] : starts[0];
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running) << "the instance stays";
    // The one that stays still takes a later start's request.
    EXPECT_EQ(instance::sendToRunningInstance(instance::socketPath("com.vantrel.app"), instance::Reopen{}, 10s),
              instance::Delivery::delivered);
    first.terminate();
    // Both have to be gone before the next round, or a leftover instance would take over its
    // starts.
    ASSERT_TRUE(runUntil([&] { return ended() == 2; }));
  }
}

}  // namespace
}  // namespace vantrel::testing
