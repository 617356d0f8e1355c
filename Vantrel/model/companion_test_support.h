// The scenario driver of the application model's tests: a Companion on the
// real sync library, against the loopback fake service, with the real
// Secret Service when a session bus is there (scripts/keyring-session) and
// an in-memory keychain otherwise, the in-memory File Provider system, a
// manual continuous clock, triggers the test fires, and a desktop that
// records what it was asked to open.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Vantrel/model/companion.h"
#include "Vantrel/model/continuous_clock_test_support.h"
#include "Vantrel/model/fake_file_provider_test_support.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/container.h"
#include "platform/bundle/entitlements.h"
#include "platform/desktop/recording_user_notifier.h"
#include "platform/keychain/secret_service_keychain.h"
#include "sync/account/fake_account_test_support.h"
#include "sync/account/session_keychain.h"

namespace vantrel::testing {

// The reveal link of item kItem in workspace kWorkspaceA, in the staging scheme.
inline const std::string kRevealLink = std::string("vantrel-staging://reveal/") + kWorkspaceA + "/" + kItem;

// The process's QCoreApplication, made on first use (on the main thread).
inline QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "vantrel-model-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                              : new QCoreApplication(argc, argv);
  return *app;
}

// Serves the event loop until `task` has ended; returns its result or throws
// its error. (QCoro's own waitFor never returns from a task that throws.)
template <class T>
T finish(QCoro::Task<T>& task) {
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  [](QCoro::Task<T>& awaited, bool& done, std::exception_ptr& error, auto& result) -> QCoro::Task<> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await awaited;
        result = true;
      } else {
        result = co_await awaited;
      }
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  }(task, done, error, result);
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T>
T finish(QCoro::Task<T>&& task) {
  return finish(task);
}

// A refresh trigger the test fires.
class ManualTrigger final : public RefreshTrigger {
 public:
  void start() override { started = true; }
  void fire() { emit fired(); }
  bool started = false;
};

// A desktop that records what it opens and answers `opens`.
class FakeDesktop final : public DesktopServices {
 public:
  bool openURL(const std::string& url) override {
    urls.push_back(url);
    if (onOpenURL) onOpenURL(url);
    return opens;
  }
  bool openFolder(const std::filesystem::path& folder) override {
    folders.push_back(folder);
    return opens;
  }
  void showItem(const std::filesystem::path& item) override { shown.push_back(item); }
  bool startAccessing(const std::filesystem::path&) override { return grantsAccess; }

  bool opens = true;
  std::vector<std::filesystem::path> shown;
  bool grantsAccess = true;
  std::vector<std::string> urls;
  std::vector<std::filesystem::path> folders;
  std::function<void(const std::string&)> onOpenURL;
};

// Answers each alert with the next scripted button index (0 when the script
// has run out) and records what it was asked.
class ScriptedAlerts final : public AlertPresenter {
 public:
  QCoro::Task<int> present(Alert alert) override {
    shown.push_back(std::move(alert));
    int answer = 0;
    if (!answers.empty()) {
      answer = answers.front();
      answers.erase(answers.begin());
    }
    co_return answer;
  }
  std::vector<int> answers;
  std::vector<Alert> shown;
};

class CompanionTest : public FakeAccountTest {
 protected:
  // Before any member: QObjects of the fixture need the application.
  CompanionTest() { application(); }

  void SetUp() override {
    FakeAccountTest::SetUp();
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
      services = AccountServices::make(std::make_shared<keychain::SecretServiceKeychain>(), fakeNetwork(fake),
                                       fake.baseURL(fake::FakeHost::signIn));
      usesKeyring_ = true;
    }
  }
  void TearDown() override {
    // What the test's views stopped resumes on the event loop (a manual
    // clock's sleep among them) before the clock and the model go.
    settle();
    companion_.reset();
    if (usesKeyring_) keychain::SecretServiceKeychain().remove(Keychain::of(settings(), nullptr).query(), {});
    FakeAccountTest::TearDown();
  }

  // Starts over as on a new computer (a new container, no tokens, no
  // domains, a new model) against the same fake service, for the rows of a
  // table.
  void freshContainer() {
    companion_.reset();
    try {
      session().finishSignOut({});  // deletes the tokens; no marker to remove is fine
    } catch (const POSIXError&) {
    }
    std::filesystem::remove_all(root_);
    std::string pattern = ::testing::TempDir() + "account-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    settings_.emplace(settingsFor(fake.apiURL()));
    fileProvider = std::make_shared<FakeFileProvider>();
    clock = std::make_shared<ManualContinuousClock>();
    desktop = std::make_shared<FakeDesktop>();
    alerts = std::make_shared<ScriptedAlerts>();
    notifier = std::make_shared<desktop::RecordingUserNotifier>(desktop::RecordingUserNotifier::Script{});
    loadedSettings.reset();
    settingsError = nullptr;
  }

  // Settings of the same container with push `mode` and the signed push
  // environment `environment` (none: no entitlement).
  Settings pushSettings(const std::string& mode, const std::optional<std::string>& environment) const {
    return testing::pushSettings(root_, fake.apiURL(), mode, environment);
  }

  CompanionEnvironment environment() {
    CompanionEnvironment env;
    env.loadSettings = [this] {
      if (settingsError) std::rethrow_exception(settingsError);
      return loadedSettings ? *loadedSettings : settings();
    };
    env.services = services;
    env.manager = fileProvider;
    env.clock = clock;
    env.makeWakeObserver = [this] {
      auto trigger = std::make_unique<ManualTrigger>();
      wake = trigger.get();
      return trigger;
    };
    env.makeNetworkMonitor = [this] {
      auto trigger = std::make_unique<ManualTrigger>();
      network = trigger.get();
      return trigger;
    };
    env.desktop = desktop;
    env.alerts = alerts;
    env.notifier = notifier;
    return env;
  }

  Companion& companion() {
    if (!companion_) companion_ = std::make_unique<Companion>(environment());
    return *companion_;
  }

  // Serves the event loop until `done` holds; fails the test after a minute
  // (a guard against a hang, not a measurement).
  bool runUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > 60'000) {
        ADD_FAILURE() << "the condition never held";
        return false;
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
  }

  // Runs `task` to its end, serving the event loop meanwhile.
  template <class T>
  T await(QCoro::Task<T> task) {
    return finish(task);
  }

  // Serves the events already posted (detached starts, resumptions).
  void settle() {
    for (int round = 0; round < 20; ++round) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  // The account's domain as the model derives it.
  fp::Domain accountDomain(const AccountMount& account) const { return account.domain(settings().mode()); }

  // Signed in, account record installed and its domain registered.
  AccountMount signedInAndMounted() {
    signIn();
    const AccountMount account = installAccount();
    fileProvider->registerDomain(accountDomain(account));
    return account;
  }

  // Signed in with the account record stored (its domain registered when
  // `mounted`), the model started, and the File Provider calls so far cleared.
  AccountMount startSignedIn(bool mounted = true) {
    signIn();
    AccountMount account = installAccount();
    if (mounted) fileProvider->registerDomain(accountDomain(account));
    await(companion().start());
    settle();
    fileProvider->clearCalls();
    return account;
  }

  std::size_t identityRequests() const { return requestsTo(fake::FakeHost::api, "GET", "/v1/me"); }

  std::shared_ptr<FakeFileProvider> fileProvider = std::make_shared<FakeFileProvider>();
  std::shared_ptr<ManualContinuousClock> clock = std::make_shared<ManualContinuousClock>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
  std::shared_ptr<desktop::RecordingUserNotifier> notifier =
      std::make_shared<desktop::RecordingUserNotifier>(desktop::RecordingUserNotifier::Script{});
  ManualTrigger* wake = nullptr;
  ManualTrigger* network = nullptr;
  std::optional<Settings> loadedSettings;
  std::exception_ptr settingsError;

 private:
  std::unique_ptr<Companion> companion_;
  bool usesKeyring_ = false;
};

}  // namespace vantrel::testing
