// Vantrel: the tray application. A second start hands its URLs (the desktop
// starts the program with the URL of a scheme it registered for) to the
// running instance over the user's single-instance socket and exits; a second
// start without URLs has the running instance show its way in.
#include <QApplication>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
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
#include "platform/base/process_hardening.h"
#include "platform/instance/instance_socket.h"

namespace {

namespace instance = vantrel::instance;

constexpr auto kForwardTimeout = std::chrono::seconds(5);
// The URLs the single-instance protocol can carry, in order. Any other (over
// its size limit, or with control characters) is no link of this program's
// and is left out, with a line that does not quote it: URLs may hold secrets.
std::vector<std::string> carriableURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> carriable;
  for (const std::string& url : urls) {
    try {
      instance::encodeRequest(instance::OpenURLs{{url}});
      carriable.push_back(url);
    } catch (const instance::ProtocolError&) {
      std::fprintf(stderr, "Vantrel: ignored an argument that is not a link it opens.\n");
    }
  }
  return carriable;
}

// Hands `urls` to the running instance in batches the protocol carries, or
// without URLs asks it to show its way in. noListener: no instance runs, so
// this process becomes it. Throws when an instance runs but did not take it
// all.
instance::Delivery handToRunningInstance(const std::filesystem::path& socket, const std::vector<std::string>& urls) {
  if (urls.empty()) {
    try {
      return instance::sendToRunningInstance(socket, instance::Reopen{}, kForwardTimeout);
    } catch (const instance::ProtocolError&) {
      return instance::Delivery::delivered;  // an instance runs; one that cannot reopen answers unsupported
    }
  }
  for (std::size_t first = 0; first < urls.size(); first += instance::kMaxURLs) {
    const auto end = urls.begin() + static_cast<std::ptrdiff_t>(std::min(urls.size(), first + instance::kMaxURLs));
    const instance::OpenURLs batch{{urls.begin() + static_cast<std::ptrdiff_t>(first), end}};
    if (instance::sendToRunningInstance(socket, batch, kForwardTimeout) == instance::Delivery::noListener) {
      if (first == 0) return instance::Delivery::noListener;
      throw vantrel::POSIXError(ECONNREFUSED, "the running instance went away");
    }
  }
  return instance::Delivery::delivered;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::protectProcessMemory();  // it holds the account's tokens
  QApplication application(argc, argv);
  QApplication::setApplicationName("Vantrel");
  QApplication::setQuitOnLastWindowClosed(false);
  const std::vector<std::string> urls(argv + 1, argv + argc);

  const std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe");
  const vantrel::bundle::Bundle bundle = vantrel::bundle::Bundle::load(vantrel::bundleOfExecutable(executable));
  std::filesystem::path socket;
  try {
    socket = vantrel::desktop::applicationInstanceSocket(bundle);
  } catch (const std::exception&) {
    std::fprintf(stderr, "Vantrel: the single-instance socket is unavailable: %s\n",
                 vantrel::describeError(std::current_exception()).description.c_str());
  }
  if (!socket.empty()) {
    try {
      if (handToRunningInstance(socket, carriableURLs(urls)) == instance::Delivery::delivered) {
        if (urls.empty()) std::fprintf(stderr, "Vantrel is already running.\n");
        return 0;
      }
    } catch (const std::exception&) {
      // Never a second instance beside a running one: its links would go
      // nowhere and both would drive the same account.
      std::fprintf(stderr, "Vantrel: could not hand over to the running instance: %s\n",
                   vantrel::describeError(std::current_exception()).description.c_str());
      return 1;
    }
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
  server.onReopen([&delegate] { delegate.reopen(); });
  if (!socket.empty() && !server.listen(socket)) {
    std::fprintf(stderr, "Vantrel: could not listen at the single-instance socket; links from the desktop will not arrive.\n");
  }
  delegate.applicationDidFinishLaunching();
  delegate.open(urls);
  return QApplication::exec();
}
