// Vantrel: the tray application. A second start hands its URLs (the desktop
// starts the program with the URL of a scheme it registered for) to the
// running instance over the user's single-instance socket and exits.
#include <QApplication>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Vantrel/model/instance_server.h"
#include "Vantrel/shell/app_delegate.h"
#include "Vantrel/shell/message_box_alerts.h"
#include "Vantrel/shell/standard_environment.h"
#include "host/client/socket_manager.h"
#include "platform/desktop/application_instance.h"
#include "platform/base/error.h"
#include "platform/instance/instance_socket.h"

namespace {

constexpr auto kForwardTimeout = std::chrono::seconds(5);
// True when a running instance took the URLs (or, without URLs, is there).
bool handedToRunningInstance(const std::filesystem::path& socket, const std::vector<std::string>& urls) {
  if (urls.empty()) return vantrel::instance::instanceIsListening(socket);
  return vantrel::instance::sendToRunningInstance(socket, vantrel::instance::OpenURLs{urls}, kForwardTimeout) ==
         vantrel::instance::Delivery::delivered;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Vantrel");
  QApplication::setQuitOnLastWindowClosed(false);
  const std::vector<std::string> urls(argv + 1, argv + argc);

  const std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe");
  const vantrel::bundle::Bundle bundle = vantrel::bundle::Bundle::load(vantrel::bundleOfExecutable(executable));
  std::filesystem::path socket;
  try {
    socket = vantrel::desktop::applicationInstanceSocket(bundle);
    if (handedToRunningInstance(socket, urls)) {
      if (urls.empty()) std::fprintf(stderr, "Vantrel is already running.\n");
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Vantrel: the single-instance socket is unavailable: %s\n",
                 vantrel::describeError(std::current_exception()).description.c_str());
  }

  // The File Provider system is the host daemon (vantrel-fileproviderd),
  // reached over its Manager socket; while it is not running every call
  // fails with ECONNREFUSED and the model reports that instead of acting.
  auto alerts = std::make_shared<vantrel::MessageBoxAlerts>();
  vantrel::CompanionEnvironment model =
      vantrel::standardModelEnvironment(bundle, std::make_shared<vantrel::host::SocketManager>(), alerts);
  vantrel::ShellEnvironment shell = vantrel::standardShellEnvironment(bundle, model);
  vantrel::VantrelAppDelegate delegate(std::move(model), std::move(shell));
  vantrel::InstanceServer server([&delegate](const std::vector<std::string>& received) { delegate.open(received); });
  if (!socket.empty() && !server.listen(socket)) {
    std::fprintf(stderr, "Vantrel: could not listen at the single-instance socket; links from the desktop will not arrive.\n");
  }
  delegate.applicationDidFinishLaunching();
  delegate.open(urls);
  return QApplication::exec();
}
