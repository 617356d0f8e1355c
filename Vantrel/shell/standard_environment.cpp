/*
 * Fills the two sets of services the program runs on, one for the model and one for the shell. The
 * model's set is made first, because the shell's takes the clock, manager and alerts out of it, so
 * that both work with the same ones. Several entries are functions that do their work when called,
 * and those that need the bundle hold their own copy of it.
 */
#include "Vantrel/shell/standard_environment.h"

#include <QSystemTrayIcon>

#include "Vantrel/model/continuous_clock.h"
#include "Vantrel/model/desktop_services.h"
#include "Vantrel/model/refresh_trigger.h"
#include "Vantrel/shell/sign_in_window.h"
#include "platform/desktop/freedesktop_notifier.h"
#include "VantrelFileProvider/crash_reporting.h"
#include "sync/account/account_services.h"
#include "sync/foundation/settings.h"

namespace vantrel {

std::filesystem::path bundleOfExecutable(const std::filesystem::path& executable) {
  // The three steps drop the file name, then "bin", then "Contents". The path is only cut as text,
  // with no links resolved, so it has to be the real location already.
  return executable.parent_path().parent_path().parent_path();
}

CompanionEnvironment standardModelEnvironment(const bundle::Bundle& bundle, std::shared_ptr<fp::Manager> manager,
                                              std::shared_ptr<AlertPresenter> alerts) {
  CompanionEnvironment environment;
  environment.loadSettings = [bundle] { return Settings(bundle); };
  // Comes before standard() below, so the services are taken after this bundle has been handed
  // over.
  AccountServices::configureStandard(bundle);
  environment.services = AccountServices::standard();
  environment.manager = std::move(manager);
  environment.clock = std::make_shared<BootClock>();
  environment.makeWakeObserver = [] { return std::make_unique<LogindWakeSource>(); };
  environment.makeNetworkMonitor = [] { return std::make_unique<NetworkReachabilitySource>(); };
  environment.desktop = std::make_shared<QtDesktopServices>();
  environment.alerts = std::move(alerts);
  environment.signInWindow = signInWindowFactory();
  environment.notifier = std::make_shared<desktop::FreedesktopNotifier>(desktop::FreedesktopNotifier::Options{
      .appName = "Vantrel", .busAddress = std::nullopt, .timeout = std::chrono::seconds(5)});
  return environment;
}

ShellEnvironment standardShellEnvironment(const bundle::Bundle& bundle, const CompanionEnvironment& model) {
  ShellEnvironment shell;
  shell.mainBundle = [bundle] { return bundle; };
  shell.startCrashReporting = [bundle] {
    return startCrashReportingOnce([bundle] { return bundle; }, processCrashReporter());
  };
  // A Linux build makes no update controller: packages bring the updates.
  shell.makeUpdater = nullptr;
  shell.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  // Read from `model` here, so the caller must not have moved it away yet.
  shell.workspaceTab = WorkspaceTabServices{model.clock, model.manager, model.alerts};
  return shell;
}

}  // namespace vantrel
