// The extension's test scene: a signed-in account at the loopback fake
// service (workspaces A, editor, and B, reader), the in-memory File Provider
// system with the account's domain registered, a manual clock for every
// wait and timer, fake network, wake and push sources, a serial main
// executor and a recording crash reporter; environment() hands them to the
// code under test as a host would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VantrelFileProvider/extension_environment.h"
#include "platform/base/error.h"
#include "platform/base/manual_clock.h"
#include "platform/base/serial_executor.h"
#include "platform/crashreport/recording_crash_reporter.h"
#include "platform/desktop/recording_clipboard_writer.h"
#include "platform/desktop/recording_url_opener.h"
#include "platform/desktop/recording_user_notifier.h"
#include "platform/fileprovider/in_memory_manager.h"
#include "platform/fileprovider/observer_test_support.h"
#include "platform/log/capture.h"
#include "platform/network/fake_path_monitor.h"
#include "platform/power/fake_wake_source.h"
#include "platform/push/scripted_push_registry.h"
#include "sync/account/fake_account_test_support.h"
#include "sync/account/finder_workspace_selection.h"
#include "sync/foundation/settings_test_support.h"

namespace vantrel::testing {

// Waits (polling, real time) until `done` holds; false after 30 seconds, a
// guard against a hang rather than a measurement.
inline bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The domain, code and description of a thrown error, or of a null one.
inline ErrorView viewOf(const std::exception_ptr& error) {
  if (!error) return {};
  return describeError(error);
}

// Runs `action` and returns what it throws (null when it throws nothing).
inline std::exception_ptr thrownBy(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

class ExtensionTest : public FakeAccountTest {
 protected:
  void SetUp() override {
    FakeAccountTest::SetUp();
    signIn();
  }

  void TearDown() override {
    mainExecutor.reset();
    FakeAccountTest::TearDown();
  }

  // The account as the fake's catalog has it now, stored, with its domain
  // registered in the in-memory system.
  AccountMount mountAccount() {
    AccountMount account = installAccount();
    domain = account.domain(settings().mode());
    system->registerDomain(domain);
    catalogsBefore_ = requestsTo(fake::FakeHost::api, "GET", "/v1/me/workspaces");
    return account;
  }

  // Settings of the same container with push `mode` and the signed push
  // environment `environment` (none: no entitlement).
  Settings pushSettings(const std::string& mode, const std::optional<std::string>& environment) const {
    return testing::pushSettings(root_, fake.apiURL(), mode, environment);
  }

  // What a host hands the extension of `domain`, with the settings that
  // `loadSettings` gives (the fixture's by default).
  ExtensionEnvironment environment() {
    ExtensionEnvironment env;
    env.host.domain = domain;
    env.host.manager = system->managerFor(domain, {});
    env.host.mainExecutor = mainExecutor;
    env.host.clock = &clock;
    env.host.scheduler = &clock;
    env.host.makePathMonitor = [this] {
      auto made = std::make_unique<network::FakePathMonitor>();
      monitor = made.get();
      return made;
    };
    env.host.wakeSource = wake;
    env.host.makePushRegistry = [this] {
      auto made = std::make_unique<push::ScriptedPushRegistry>();
      registry = made.get();
      return made;
    };
    env.loadSettings = [this] {
      if (loadedSettings) return *loadedSettings;
      return settings();
    };
    env.services = services;
    env.startCrashReporting = [this] {
      if (crashReportingRuns) crashReporter.start(crashreport::Options{});
      return crashReportingRuns;
    };
    env.crashReporter = &crashReporter;
    env.notifier = notifier;
    env.urlOpener = urlOpener;
    env.clipboard = clipboard;
    env.webOrigin = [this] { return webOrigin; };
    return env;
  }

  // Stores `enabled` as the Finder choice of the catalog's workspace `id`.
  void select(const AccountMount& account, const std::string& id, bool enabled) {
    for (const auto& entry : account.catalog().workspaces) {
      if (entry.workspace.id == id) FinderWorkspaceSelection::setEnabled(enabled, entry, settings(), account, {});
    }
  }

  // The containers signalled so far.
  std::vector<fp::ItemIdentifier> signals() const { return system->signals(); }

  // The catalog requests since mountAccount() (which makes one itself).
  std::size_t catalogRequests() const {
    return requestsTo(fake::FakeHost::api, "GET", "/v1/me/workspaces") - catalogsBefore_;
  }

  log::LogCapture logs;
  std::shared_ptr<fp::InMemoryManager> system = std::make_shared<fp::InMemoryManager>();
  fp::Domain domain{"vantrel-account-unset", "Vantrel"};
  ManualClock clock;
  std::shared_ptr<power::FakeWakeSource> wake = std::make_shared<power::FakeWakeSource>();
  std::shared_ptr<SerialExecutor> mainExecutor = std::make_shared<SerialExecutor>("main");
  crashreport::RecordingCrashReporter crashReporter;
  bool crashReportingRuns = false;
  std::shared_ptr<desktop::RecordingUserNotifier> notifier =
      std::make_shared<desktop::RecordingUserNotifier>(desktop::RecordingUserNotifier::Script{});
  std::shared_ptr<desktop::RecordingURLOpener> urlOpener = std::make_shared<desktop::RecordingURLOpener>();
  std::shared_ptr<desktop::RecordingClipboardWriter> clipboard = std::make_shared<desktop::RecordingClipboardWriter>();
  std::optional<std::string> webOrigin = "https://app.vantrel.test";
  std::optional<Settings> loadedSettings;
  // The last monitor and push registry the code under test made.
  network::FakePathMonitor* monitor = nullptr;
  push::ScriptedPushRegistry* registry = nullptr;

 private:
  std::size_t catalogsBefore_ = 0;
};

// The sync anchor `enumerator` answers.
inline std::optional<fp::SyncAnchor> anchorOf(fp::Enumerator& enumerator) {
  std::promise<std::optional<fp::SyncAnchor>> answered;
  enumerator.currentSyncAnchor([&](std::optional<fp::SyncAnchor> anchor) { answered.set_value(anchor); });
  return answered.get_future().get();
}

// One page of `enumerator` from `start`, for an observer suggesting `size`.
inline fp::testing::ListedPage page(fp::Enumerator& enumerator, const fp::Page& start,
                                    std::optional<int> size = std::nullopt) {
  auto observer = std::make_shared<fp::testing::RecordingEnumerationObserver>(size);
  enumerator.enumerateItems(observer, start);
  return observer->waitForFinish().value();
}

// One batch of changes of `enumerator` from `from`, for an observer
// suggesting `size`.
inline fp::testing::ChangeBatch changes(fp::Enumerator& enumerator, const fp::SyncAnchor& from,
                                        std::optional<int> size = std::nullopt) {
  auto observer = std::make_shared<fp::testing::RecordingChangeObserver>(size);
  enumerator.enumerateChanges(observer, from);
  return observer->waitForFinish().value();
}

// The finder log lines written so far, by their format.
inline std::vector<std::string> finderLines(const log::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& entry : capture.entries()) {
    if (entry.category == "finder") lines.push_back(entry.format);
  }
  return lines;
}

}  // namespace vantrel::testing
