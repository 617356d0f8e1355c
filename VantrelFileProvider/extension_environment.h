// ExtensionEnvironment: everything the extension of one domain reaches
// outside its own objects.
//
// The host hands a plug-in its services (fp::ExtensionHostServices: the
// domain, its manager, the bundle, the main executor, time, and makers of the
// path monitor and push registry). The extension adds what the sync library
// needs from the process: how the configuration is read, the account services
// (keychain, HTTP sessions, clocks), the crash reporter, and the desktop
// services and website origin of the custom actions. A real run takes them
// from standard(); tests give a configuration in a temporary container,
// services routed to the fake service and recording doubles.
//
// A plain value; what its pointers name must outlive every extension made
// with it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/crashreport/crash_reporter.h"
#include "platform/desktop/clipboard_writer.h"
#include "platform/desktop/url_opener.h"
#include "platform/desktop/user_notifier.h"
#include "platform/fileprovider/extension_factory.h"
#include "sync/account/account_services.h"
#include "sync/foundation/settings.h"

namespace vantrel {

struct ExtensionEnvironment {
  fp::ExtensionHostServices host;
  // Reads and validates the configuration; throws its errors (Settings).
  std::function<Settings()> loadSettings;
  AccountServices services;
  // Starts crash reporting once per process and tells whether it runs.
  std::function<bool()> startCrashReporting;
  // Where the start-up failure event goes. Never null.
  crashreport::CrashReporter* crashReporter = nullptr;
  // Where the custom actions reach the user: the "Copied link to clipboard"
  // notification, the browser and the clipboard. Never null.
  std::shared_ptr<desktop::UserNotifier> notifier;
  std::shared_ptr<desktop::URLOpener> urlOpener;
  std::shared_ptr<desktop::ClipboardWriter> clipboard;
  // The website origin ("VantrelWebOrigin" of the bundle when it is a
  // string); none when the build has none.
  std::function<std::optional<std::string>()> webOrigin;

  // The environment of a real run: the configuration of the extension's own
  // bundle (host.bundle, with the app-group container of the process's
  // environment), the standard account services, the process's crash
  // reporter started from the extension's bundle, notifications over the
  // freedesktop service, pages opened through the portal or xdg-open, the
  // clipboard set by the running application that contains the bundle (over
  // its instance socket, named by its bundle identifier), and the bundle's
  // website origin.
  static ExtensionEnvironment standard(fp::ExtensionHostServices host);
};

}  // namespace vantrel
