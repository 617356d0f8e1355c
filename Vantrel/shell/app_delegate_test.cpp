// The application delegate: the launch order, the update-feed key's
// presence rule, the URLs the desktop hands over, and the update driver's
// callbacks.
#include "Vantrel/shell/app_delegate.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
    shell.trayAvailable = [this] { return trayAvailable; };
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
  bool trayAvailable = true;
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

// A second start of the program itself, against an instance served here.
class SecondStartTest : public AppDelegateTest {
 protected:
  void SetUp() override {
    AppDelegateTest::SetUp();
    const std::filesystem::path runtime = root_ / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) saved_ = previous;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  void TearDown() override {
    server.reset();
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
    AppDelegateTest::TearDown();
  }

  void serve(VantrelAppDelegate& app) {
    server = std::make_unique<InstanceServer>([this, &app](const std::vector<std::string>& urls) {
      app.open(urls);
      ++openRequests;
    });
    server->onReopen([&app] { app.reopen(); });
    ASSERT_TRUE(server->listen(instance::socketPath("com.vantrel.app")));
  }

  // Runs the program with `arguments` to its end; its exit code.
  int startAgain(const QStringList& arguments) {
    QProcess second;
    second.start(VANTREL_PROGRAM, arguments);
    if (!runUntil([&] { return second.state() == QProcess::NotRunning; })) return -1;
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    lastError = second.readAllStandardError().toStdString();
    return second.exitCode();
  }

  std::unique_ptr<InstanceServer> server;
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
  EXPECT_EQ(startAgain(links), 0) << lastError;
  ASSERT_TRUE(runUntil([&] { return openRequests == 2; }));
  EXPECT_EQ(app.companion().pendingReveal(), Url::parse(links.back().toStdString()));
  EXPECT_EQ(lastError.find("xxxx"), std::string::npos) << "an argument is never quoted";
}

TEST_F(SecondStartTest, WithoutATrayAStartWithoutLinksShowsTheSettingsWindowAgain) {
  trayAvailable = false;
  VantrelAppDelegate& app = make({});
  app.applicationDidFinishLaunching();
  ASSERT_TRUE(app.settingsWindow().window().isVisible()) << "shown at launch";
  app.settingsWindow().window().hide();
  serve(app);
  EXPECT_EQ(startAgain({}), 0) << lastError;
  EXPECT_TRUE(runUntil([&] { return app.settingsWindow().window().isVisible(); }));
  EXPECT_EQ(openRequests, 0);
}

}  // namespace
}  // namespace vantrel::testing
