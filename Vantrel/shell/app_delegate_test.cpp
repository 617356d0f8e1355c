// The application delegate: the launch order, the update-feed key's
// presence rule, the URLs the desktop hands over, and the update driver's
// callbacks.
#include "Vantrel/shell/app_delegate.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "Vantrel/model/instance_server.h"
#include "Vantrel/shell/shell_test_support.h"
#include "platform/instance/instance_socket.h"

namespace vantrel::testing {
namespace {

class AppDelegateTest : public ShellTest {
 protected:
  void TearDown() override {
    delegate.reset();
    ShellTest::TearDown();
  }

  // A delegate whose bundle has `info`; every step of the launch is logged.
  VantrelAppDelegate& make(nlohmann::json::object_t info) {
    CompanionEnvironment model = environment();
    const auto load = model.loadSettings;
    model.loadSettings = [this, load] {
      launch.push_back("model start");
      return load();
    };
    ShellEnvironment shell;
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
      auto made = std::make_unique<LoggingUpdater>(launch, [this] { return delegate->statusMenu() != nullptr; });
      updater = made.get();
      return made;
    };
    shell.trayAvailable = [] { return true; };
    shell.workspaceTab = WorkspaceTabServices{clock, fileProvider, alerts};
    delegate = std::make_unique<VantrelAppDelegate>(std::move(model), std::move(shell));
    return *delegate;
  }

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
  int bundleReads = 0;
  Updater* updater = nullptr;
  std::unique_ptr<VantrelAppDelegate> delegate;
};

TEST_F(AppDelegateTest, LaunchesInOrder) {
  make({{std::string(kUpdateFeedKey), "https://updates.vantrel.test/feed"}}).applicationDidFinishLaunching();
  ASSERT_TRUE(runUntil([&] { return delegate->companion().readyForReveal(); }));
  EXPECT_EQ(launch, (std::vector<std::string>{"crash reporting", "updater made", "updater start, menu present",
                                              "model start"}));
  EXPECT_FALSE(delegate->settingsWindow().built()) << "the window is built on first use";
}

TEST_F(AppDelegateTest, OnlyThePresenceOfTheFeedKeyCounts) {
  for (const nlohmann::json& value : {nlohmann::json(""), nlohmann::json(42), nlohmann::json(nullptr)}) {
    launch.clear();
    make({{std::string(kUpdateFeedKey), value}});
    EXPECT_NE(delegate->updater(), nullptr) << value.dump();
  }
  launch.clear();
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
  const std::string link = std::string("VANTREL-STAGING://reveal/") + kWorkspaceA + "/" + kItem;
  app.open({"https://vantrel.test/x", "no-scheme", link});
  EXPECT_EQ(model.pendingReveal(), Url::parse(link)) << "not started yet: the link waits";
  EXPECT_EQ(notified, 1);
  app.open({link});
  EXPECT_EQ(notified, 1) << "the same link again tells nobody";
  const std::string other = std::string("vantrel-staging://reveal/") + kWorkspaceB + "/" + kItem;
  app.open({other, link});
  EXPECT_EQ(model.pendingReveal(), Url::parse(link)) << "the last of several waits";
  EXPECT_EQ(notified, 3);
}

TEST_F(AppDelegateTest, UpdateCallbacksKeepUpdateAvailableCurrent) {
  VantrelAppDelegate& app = make({{std::string(kUpdateFeedKey), "x"}});
  EXPECT_TRUE(app.supportsGentleScheduledUpdateReminders());
  app.willHandleShowingUpdate(false);
  EXPECT_TRUE(app.updates().updateAvailable());
  app.willFinishUpdateSession();
  EXPECT_FALSE(app.updates().updateAvailable());
  app.willHandleShowingUpdate(true);
  EXPECT_FALSE(app.updates().updateAvailable());
}

TEST_F(AppDelegateTest, ASecondStartHandsItsLinkToTheRunningInstance) {
  const std::filesystem::path runtime = root_ / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const char* previous = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = previous ? previous : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  VantrelAppDelegate& app = make({});  // not started: the link waits in the model
  InstanceServer server([&app](const std::vector<std::string>& urls) { app.open(urls); });
  ASSERT_TRUE(server.listen(instance::socketPath("com.vantrel.app")));
  const std::string link = std::string("vantrel-staging://reveal/") + kWorkspaceA + "/" + kItem;
  QProcess second;
  second.start(VANTREL_PROGRAM, {QString::fromStdString(link)});
  ASSERT_TRUE(runUntil([&] { return second.state() == QProcess::NotRunning; }));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  ASSERT_TRUE(runUntil([&] { return app.companion().pendingReveal().has_value(); }));
  EXPECT_EQ(app.companion().pendingReveal(), Url::parse(link));

  if (previous) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace vantrel::testing
