// Vantrel: the tray application. One instance runs per user and build: the
// process that holds the lock beside the single-instance socket, decided
// before anything else starts. A later start hands its URLs (the desktop
// starts the program with the URL of a scheme it registered for) to the
// running instance, or without URLs has it show the settings window, passes
// on its activation token so that the window that comes up may take the
// focus, and exits.
#include <QApplication>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vantrel/model/instance_server.h"
#include "Vantrel/shell/app_delegate.h"
#include "Vantrel/shell/message_box_alerts.h"
#include "Vantrel/shell/standard_environment.h"
#include "host/client/socket_manager.h"
#include "platform/base/error.h"
#include "platform/base/process_hardening.h"
#include "platform/desktop/application_instance.h"
#include "platform/instance/activation_token.h"
#include "platform/instance/instance_lock.h"
#include "platform/instance/instance_socket.h"

namespace {

namespace instance = vantrel::instance;

constexpr auto kForwardTimeout = std::chrono::seconds(5);
// How long a start waits for the instance that holds the lock to listen:
// that instance may itself be starting.
constexpr auto kListenPatience = std::chrono::seconds(20);

// The scheme of `url` when it starts with one (RFC 3986: a letter, then
// letters, digits, "+", "-" or "."); empty otherwise.
std::string schemeOf(const std::string& url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 64 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return {};
  }
  for (std::size_t index = 1; index < colon; ++index) {
    const auto c = static_cast<unsigned char>(url[index]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return url.substr(0, colon);
}

// The URLs the single-instance protocol can carry, in order. One it cannot
// carry (over its size limit, or with control characters) is a bad link:
// when it names a scheme, its scheme alone goes in its place, so that the
// running instance judges it as it judges any bad link of that scheme (the
// invalid-link alert of a reveal link) instead of the click doing nothing.
// Other arguments are left out. The line says so without quoting it: URLs
// may hold secrets.
std::vector<std::string> carriableURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> carriable;
  for (const std::string& url : urls) {
    try {
      instance::encodeRequest(instance::OpenURLs{{url}});
      carriable.push_back(url);
    } catch (const instance::ProtocolError&) {
      if (const std::string scheme = schemeOf(url); !scheme.empty()) {
        std::fprintf(stderr, "Vantrel: a link too long or with control characters is handed over as invalid.\n");
        carriable.push_back(scheme + ":");
      } else {
        std::fprintf(stderr, "Vantrel: ignored an argument that is not a link it opens.\n");
      }
    }
  }
  return carriable;
}

// What this start does: go on as the application (holding the lock, when
// there is a socket to hold it for), or end with `exitCode`.
struct Start {
  std::optional<instance::InstanceLock> lock;
  std::optional<int> exitCode;
};

Start decideStart(const std::filesystem::path& socket, const std::vector<std::string>& urls,
                  const std::optional<std::string>& activationToken) {
  if (socket.empty()) return {};
  std::optional<std::vector<std::string>> carriable;
  try {
    std::optional<instance::InstanceLock> lock = instance::claimOrHandOver(
        socket,
        [&] {
          if (!carriable) carriable = carriableURLs(urls);
          return instance::handOverStart(socket, *carriable, activationToken, kForwardTimeout);
        },
        kListenPatience);
    if (lock) return Start{std::move(lock), {}};
  } catch (const std::exception&) {
    // Never a second instance beside a running one: its links would go
    // nowhere and both would drive the same account.
    std::fprintf(stderr, "Vantrel: could neither reach the running instance nor become it: %s\n",
                 vantrel::describeError(std::current_exception()).description.c_str());
    return Start{{}, 1};
  }
  if (urls.empty()) std::fprintf(stderr, "Vantrel is already running.\n");
  return Start{{}, 0};
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::protectProcessMemory();  // it holds the account's tokens
  // Read before Qt starts: its platform plugin takes the token from the
  // environment when it first activates a window.
  const std::optional<std::string> activationToken = instance::activationTokenOfThisStart();
  const std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe");
  const vantrel::bundle::Bundle bundle = vantrel::bundle::Bundle::load(vantrel::bundleOfExecutable(executable));
  std::filesystem::path socket;
  try {
    socket = vantrel::desktop::applicationInstanceSocket(bundle);
  } catch (const std::exception&) {
    std::fprintf(stderr, "Vantrel: the single-instance socket is unavailable: %s\n",
                 vantrel::describeError(std::current_exception()).description.c_str());
  }
  // Held until the process ends.
  const Start start = decideStart(socket, std::vector<std::string>(argv + 1, argv + argc), activationToken);
  if (start.exitCode) return *start.exitCode;

  QApplication application(argc, argv);
  QApplication::setApplicationName("Vantrel");
  // The application id under Wayland: the desktop entry's name.
  QGuiApplication::setDesktopFileName("vantrel");
  QApplication::setQuitOnLastWindowClosed(false);
  // After Qt took its own options out of the arguments.
  const std::vector<std::string> urls(argv + 1, argv + argc);

  // The File Provider system is the host daemon (vantrel-fileproviderd),
  // reached over its Manager socket; while it is not running every call
  // fails with ECONNREFUSED and the model reports that instead of acting.
  auto alerts = std::make_shared<vantrel::MessageBoxAlerts>();
  vantrel::CompanionEnvironment model =
      vantrel::standardModelEnvironment(bundle, std::make_shared<vantrel::host::SocketManager>(), alerts);
  vantrel::ShellEnvironment shell = vantrel::standardShellEnvironment(bundle, model);
  vantrel::VantrelAppDelegate delegate(std::move(model), std::move(shell));
  vantrel::InstanceServer server([&delegate](const std::vector<std::string>& received) { delegate.open(received); });
  server.onReopen([&delegate] { delegate.reopen(); });
  server.onActivationToken(instance::offerActivationToken);
  if (!socket.empty() && !server.listen(socket)) {
    std::fprintf(stderr, "Vantrel: could not listen at the single-instance socket; links from the desktop will not arrive.\n");
  }
  delegate.applicationDidFinishLaunching();
  delegate.open(urls);
  return QApplication::exec();
}
