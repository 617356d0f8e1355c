/*
 * Assembles what a real run of the extension needs, most of it derived from the host's bundle.
 * Settings, crash reporting and the web origin are stored as callbacks, so their work happens when
 * the extension calls them, while the services and desktop helpers are made at once.
 */
#include "VantrelFileProvider/extension_environment.h"

#include <chrono>
#include <memory>
#include <utility>

#include "VantrelFileProvider/crash_reporting.h"
#include "platform/desktop/application_instance.h"
#include "platform/desktop/desktop_url_opener.h"
#include "platform/desktop/freedesktop_notifier.h"

namespace vantrel {

namespace {

// How long one desktop service may take to answer.
constexpr std::chrono::milliseconds kDesktopTimeout{5000};

}  // namespace

ExtensionEnvironment ExtensionEnvironment::standard(fp::ExtensionHostServices host) {
  ExtensionEnvironment environment;
  // Copied out before host is moved from on the next line; the callbacks share this pointer, which
  // keeps the bundle alive as long as they exist.
  const std::shared_ptr<const bundle::Bundle> bundle = host.bundle;
  environment.host = std::move(host);
  environment.loadSettings = [bundle] { return Settings(*bundle); };
  AccountServices::configureStandard(*bundle);
  environment.services = AccountServices::standard();
  environment.crashReporter = &processCrashReporter();
  environment.startCrashReporting = [bundle] {
    return startCrashReportingOnce([bundle] { return *bundle; }, processCrashReporter());
  };
  environment.notifier = std::make_shared<desktop::FreedesktopNotifier>(
      desktop::FreedesktopNotifier::Options{.appName = "Vantrel", .busAddress = std::nullopt, .timeout = kDesktopTimeout});
  environment.urlOpener = std::make_shared<desktop::DesktopURLOpener>(
      desktop::DesktopURLOpener::Options{.busAddress = std::nullopt, .portalTimeout = kDesktopTimeout});
  environment.clipboard = std::make_shared<desktop::ApplicationClipboardWriter>(bundle->path(), kDesktopTimeout);
  environment.webOrigin = [bundle]() -> std::optional<std::string> {
    const nlohmann::json* origin = bundle->object("VantrelWebOrigin");
    // A missing key or a value of another JSON type, such as a number, gives none;
    // get<std::string>() would throw on a non-string.
    if (!origin || !origin->is_string()) return std::nullopt;
    return origin->get<std::string>();
  };
  return environment;
}

}  // namespace vantrel
