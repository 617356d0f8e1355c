#include "VantrelFileProvider/extension_environment.h"

#include <chrono>
#include <memory>
#include <utility>

#include "VantrelFileProvider/crash_reporting.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/desktop_url_opener.h"
#include "platform/desktop/freedesktop_notifier.h"
#include "platform/desktop/instance_clipboard_writer.h"
#include "platform/instance/instance_socket.h"

namespace vantrel {

namespace {

// How long one desktop service may take to answer.
constexpr std::chrono::milliseconds kDesktopTimeout{5000};

// The clipboard of the running application, found at each copy: the
// application may start after the extension, and the runtime folder of its
// socket may not exist before it does.
class ApplicationClipboard final : public desktop::ClipboardWriter {
 public:
  explicit ApplicationClipboard(std::string instanceName) : instanceName_(std::move(instanceName)) {}

  void setText(const std::string& text, std::stop_token stop) override {
    std::filesystem::path socket;
    try {
      socket = instance::socketPath(instanceName_);
    } catch (...) {
      throw desktop::DesktopError(desktop::DesktopError::clipboardNotSet, "No application socket.",
                                  std::current_exception());
    }
    desktop::InstanceClipboardWriter(socket, kDesktopTimeout).setText(text, std::move(stop));
  }

 private:
  std::string instanceName_;  // the application's single-instance name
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
  environment.clipboard = std::make_shared<ApplicationClipboard>(bundle->string("VantrelAppGroup"));
  environment.webOrigin = [bundle]() -> std::optional<std::string> {
    const nlohmann::json* origin = bundle->object("VantrelWebOrigin");
    if (!origin || !origin->is_string()) return std::nullopt;
    return origin->get<std::string>();
  };
  return environment;
}

}  // namespace vantrel
