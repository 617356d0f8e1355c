// CompanionEnvironment: everything the application model reaches outside
// itself, handed to it once at creation. The program fills it with the
// system's services (standardEnvironment in the shell); tests fill it with
// the loopback fake service, the in-memory File Provider manager, a manual
// clock and triggers they fire themselves.
#pragma once

#include <functional>
#include <memory>

#include "Vantrel/model/alert_presenter.h"
#include "Vantrel/model/continuous_clock.h"
#include "Vantrel/model/desktop_services.h"
#include "Vantrel/model/refresh_trigger.h"
#include "Vantrel/model/workos_browser.h"
#include "platform/desktop/user_notifier.h"
#include "platform/fileprovider/manager.h"
#include "sync/account/account_services.h"
#include "sync/foundation/settings.h"

namespace vantrel {

struct CompanionEnvironment {
  // Reads the configuration from the program's main bundle; throws what
  // Settings' constructor throws.
  std::function<Settings()> loadSettings;
  // The keychain, the sign-in service and the HTTP sessions of the account
  // layer (services.apiSession carries the service API's requests).
  AccountServices services;
  // The File Provider system: registered domains and per-domain managers.
  std::shared_ptr<fp::Manager> manager;
  // The 30-second poll's sleeps and the retries of "Show in Finder".
  std::shared_ptr<ContinuousClock> clock;
  // The wake observer and the network monitor that start() installs.
  std::function<std::unique_ptr<RefreshTrigger>()> makeWakeObserver;
  std::function<std::unique_ptr<RefreshTrigger>()> makeNetworkMonitor;
  // The browser, the file manager and access to user-visible locations.
  std::shared_ptr<DesktopServices> desktop;
  // The "Show in Finder" alerts.
  std::shared_ptr<AlertPresenter> alerts;
  // The sign-in window of the shell; empty for none.
  SignInWindowFactory signInWindow;
  // The desktop's notifications (where unsynced files were kept); null for none.
  std::shared_ptr<desktop::UserNotifier> notifier;
};

}  // namespace vantrel
