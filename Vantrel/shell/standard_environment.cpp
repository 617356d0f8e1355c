#include "Vantrel/shell/standard_environment.h"

#include <QSystemTrayIcon>

#include <cerrno>

#include "Vantrel/model/continuous_clock.h"
#include "Vantrel/model/desktop_services.h"
#include "Vantrel/model/refresh_trigger.h"
#include "Vantrel/shell/sign_in_window.h"
#include "VantrelFileProvider/crash_reporting.h"
#include "platform/base/error.h"
#include "sync/account/account_services.h"
#include "sync/foundation/settings.h"

namespace vantrel {

namespace {

class UnavailableHost final : public fp::Manager {
 public:
  std::vector<fp::Domain> domains(std::stop_token) override { throw refused(); }
  void addDomain(const fp::Domain&, std::stop_token) override { throw refused(); }
  std::optional<std::filesystem::path> removeDomain(const fp::Domain&, fp::DomainRemovalMode,
                                                   std::stop_token) override {
    throw refused();
  }
  std::shared_ptr<fp::Manager> managerFor(const fp::Domain&, std::stop_token) override { throw refused(); }
  fp::UserVisibleItem identifierForUserVisibleFile(const std::filesystem::path&, std::stop_token) override {
    throw refused();
  }
  std::unique_ptr<fp::Observation> observeMaterializedItems(std::function<void()>) override {
    return std::make_unique<NoObservation>();
  }
  void signalEnumerator(const fp::ItemIdentifier&, SignalCompletion completion) override {
    completion(std::make_exception_ptr(refused()));
  }
  std::filesystem::path temporaryDirectory(std::stop_token) override { throw refused(); }
  void waitForChangesBelow(const fp::ItemIdentifier&, std::stop_token) override { throw refused(); }
  void evict(const fp::ItemIdentifier&, std::stop_token) override { throw refused(); }
  std::filesystem::path userVisibleURL(const fp::ItemIdentifier&, std::stop_token) override { throw refused(); }
  std::shared_ptr<fp::Enumerator> enumeratorForMaterializedItems() override { throw refused(); }

 private:
  struct NoObservation final : fp::Observation {
    void cancel() override {}
  };
  static POSIXError refused() { return POSIXError(ECONNREFUSED, "The Vantrel File Provider host is not running."); }
};

}  // namespace

std::filesystem::path bundleOfExecutable(const std::filesystem::path& executable) {
  return executable.parent_path().parent_path().parent_path();
}

std::shared_ptr<fp::Manager> unavailableFileProviderHost() { return std::make_shared<UnavailableHost>(); }

CompanionEnvironment standardModelEnvironment(const bundle::Bundle& bundle, std::shared_ptr<fp::Manager> manager,
                                              std::shared_ptr<AlertPresenter> alerts) {
  CompanionEnvironment environment;
  environment.loadSettings = [bundle] { return Settings(bundle); };
  environment.services = AccountServices::standard();
  environment.manager = std::move(manager);
  environment.clock = std::make_shared<BootClock>();
  environment.makeWakeObserver = [] { return std::make_unique<LogindWakeSource>(); };
  environment.makeNetworkMonitor = [] { return std::make_unique<NetworkReachabilitySource>(); };
  environment.desktop = std::make_shared<QtDesktopServices>();
  environment.alerts = std::move(alerts);
  environment.signInWindow = signInWindowFactory();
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
  shell.workspaceTab = WorkspaceTabServices{model.clock, model.manager, model.alerts};
  return shell;
}

}  // namespace vantrel
