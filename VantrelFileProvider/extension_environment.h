// ExtensionEnvironment: everything the extension of one domain reaches
// outside its own objects.
//
// The host hands a plug-in its services (fp::ExtensionHostServices: the
// domain, its manager, the bundle, the main executor, time, and makers of the
// path monitor and push registry). The extension adds what the sync library
// needs from the process: how the configuration is read, the account services
// (keychain, HTTP sessions, clocks) and the crash reporter. A real run takes
// them from standard(); tests give a configuration in a temporary container,
// services routed to the fake service and a recording crash reporter.
//
// A plain value; what its pointers name must outlive every extension made
// with it.
#pragma once

#include <functional>

#include "platform/crashreport/crash_reporter.h"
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

  // The environment of a real run: the configuration of the extension's own
  // bundle (host.bundle, with the app-group container of the process's
  // environment), the standard account services, and the process's crash
  // reporter started from the extension's bundle.
  static ExtensionEnvironment standard(fp::ExtensionHostServices host);
};

}  // namespace vantrel
