#include "VantrelFileProvider/extension_environment.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "VantrelFileProvider/crash_reporting.h"
#include "platform/bundle/entitlements.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/desktop_url_opener.h"
#include "platform/desktop/freedesktop_notifier.h"
#include "platform/desktop/instance_clipboard_writer.h"
#include "platform/instance/instance_socket.h"

namespace vantrel {

namespace {

// How long one desktop service may take to answer.
constexpr std::chrono::milliseconds kDesktopTimeout{5000};

// The instance name the application listens under when its bundle names
// no identifier (the application's own rule).
constexpr const char* kDefaultApplicationInstance = "com.vantrel.app";

// The clipboard of the running application, found at each copy (the
// application may start after the extension): its single-instance socket is
// named by the bundle identifier of the application that contains the
// extension's bundle.
class ApplicationClipboard final : public desktop::ClipboardWriter {
 public:
  explicit ApplicationClipboard(std::filesystem::path extensionBundle)
      : extensionBundle_(std::move(extensionBundle)) {}

  void setText(const std::string& text, std::stop_token stop) override {
    std::filesystem::path socket;
    try {
      socket = instance::socketPath(applicationInstance());
    } catch (...) {
      throw desktop::DesktopError(desktop::DesktopError::clipboardNotSet, "The application's socket is unknown.",
                                  std::current_exception());
    }
    desktop::InstanceClipboardWriter(socket, kDesktopTimeout).setText(text, std::move(stop));
  }

 private:
  // Throws when the extension lies in no application or its bundle cannot
  // be read.
  std::string applicationInstance() const {
    const std::optional<std::filesystem::path> application = bundle::containingApplication(extensionBundle_);
    if (!application) throw std::runtime_error("The extension lies in no application.");
    const std::string identifier = bundle::Bundle::load(*application).string("CFBundleIdentifier");
    return identifier.empty() ? kDefaultApplicationInstance : identifier;
  }

  std::filesystem::path extensionBundle_;  // the extension's ".appex" folder
};

}  // namespace

ExtensionEnvironment ExtensionEnvironment::standard(fp::ExtensionHostServices host) {
  ExtensionEnvironment environment;
  const std::shared_ptr<const bundle::Bundle> bundle = host.bundle;
  environment.host = std::move(host);
  environment.loadSettings = [bundle] { return Settings(*bundle); };
  environment.services = AccountServices::standard();
  environment.crashReporter = &processCrashReporter();
  environment.startCrashReporting = [bundle] {
    return startCrashReportingOnce([bundle] { return *bundle; }, processCrashReporter());
  };
  environment.notifier = std::make_shared<desktop::FreedesktopNotifier>(
      desktop::FreedesktopNotifier::Options{.appName = "Vantrel", .busAddress = std::nullopt, .timeout = kDesktopTimeout});
  environment.urlOpener = std::make_shared<desktop::DesktopURLOpener>(
      desktop::DesktopURLOpener::Options{.busAddress = std::nullopt, .portalTimeout = kDesktopTimeout});
  environment.clipboard = std::make_shared<ApplicationClipboard>(bundle->path());
  environment.webOrigin = [bundle]() -> std::optional<std::string> {
    const nlohmann::json* origin = bundle->object("VantrelWebOrigin");
    if (!origin || !origin->is_string()) return std::nullopt;
    return origin->get<std::string>();
  };
  return environment;
}

}  // namespace vantrel
