// vantrel-fileproviderd: the per-user File Provider host.
//
//   vantrel-fileproviderd [--bundle <Vantrel.app>] [--no-views]
//
// Starts the registered domains with the extension plug-in of the
// application bundle (by default the bundle this program lies in:
// <bundle>/Contents/bin/vantrel-fileproviderd), mounts each enabled domain
// at ~/Vantrel/<display name> (unless --no-views), serves the Manager socket
// in $XDG_RUNTIME_DIR/vantrel, and on SIGTERM, SIGINT or SIGHUP (the
// terminal it was started from closed) stops cleanly: the socket closes,
// every extension is invalidated (which cancels the requests that views wait
// for), the views unmount, the replicas close; written files not yet sent
// stay recorded for the next start.
//
// One host per user: the first thing it does is take the state folder's lock.
// A second start finds it held, says so and exits with status 75 (EX_TEMPFAIL)
// having touched nothing: no draft recovered, no view mounted, no socket bound.
// Views that a host which is gone left mounted are detached before any
// domain starts. Files it makes are private to the user (umask 077), and its
// memory is closed to other processes (it holds the extensions' tokens).
// SIGPIPE is ignored: a write to a reader that went away (a pipe its log
// goes to, a peer's socket) fails with EPIPE where it is made, instead of
// ending the process with its views mounted.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

#include "host/client/protocol.h"
#include "host/fuse/domain_view.h"
#include "host/fuse/file_manager_bookmark.h"
#include "host/fuse/stale_views.h"
#include "host/host.h"
#include "host/manager_server.h"
#include "host/state_folder.h"
#include "platform/base/error.h"
#include "platform/base/process_hardening.h"
#include "platform/base/serial_executor.h"
#include "platform/network/netlink_path_monitor.h"
#include "platform/power/logind_wake_source.h"
#include "platform/push/push_registry.h"

namespace {

using namespace vantrel;

std::filesystem::path defaultBundle() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path().parent_path();  // .../Vantrel.app/Contents/bin/<self>
}

std::filesystem::path home() {
  const char* value = std::getenv("HOME");
  return value != nullptr && value[0] == '/' ? std::filesystem::path(value) : std::filesystem::path("/");
}

// The allocator's arenas, set before any thread starts. The daemon's threads
// come and go (one per request, listing and transfer), and by default each
// new one may get an arena of its own, up to eight per core: the long-lived
// pages of the replicas' and indexes' caches end up spread over all of them,
// every arena keeps its own peak resident, and the process grows with each
// burst of work even where the memory in use does not. Two arenas keep it
// flat; a process that mostly waits on the network and the disk does not
// contend for them.
void limitAllocatorArenas() noexcept { ::mallopt(M_ARENA_MAX, 2); }

struct Arguments {
  std::filesystem::path bundle = defaultBundle();
  bool views = true;
};

std::optional<Arguments> parseArguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--bundle" && i + 1 < argc) {
      arguments.bundle = argv[++i];
    } else if (argument == "--no-views") {
      arguments.views = false;
    } else {
      return std::nullopt;
    }
  }
  return arguments;
}

// Private files, no death by a closed pipe, and the signals that end the
// daemon blocked in every thread (each made from here on inherits the mask),
// to be waited for by sigwait. Returns those signals.
sigset_t prepareProcess() {
  ::umask(0077);  // the state folder's files 0600 and folders 0700, whatever was inherited
  if (!protectProcessMemory()) std::cerr << "vantrel-fileproviderd: the process's memory cannot be made private\n";
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// What the host runs on: the platform's services, and a view of each domain
// below ~/Vantrel unless views are off.
void completeOptions(host::Host::Options& options, const Arguments& arguments) {
  options.visibleRoot = home() / "Vantrel";
  options.preservedRoot = home() / "Vantrel Preserved Files";
  options.appBundle = arguments.bundle;
  options.services.mainExecutor = std::make_shared<SerialExecutor>("main");
  options.services.makePathMonitor = [] { return std::make_unique<network::NetlinkPathMonitor>(); };
  options.services.wakeSource = std::make_shared<power::LogindWakeSource>();
  options.services.makePushRegistry = [] { return std::make_unique<push::InertPushRegistry>(); };
  if (!arguments.views) return;
  options.makeView = [](const std::shared_ptr<host::DomainHost>& domain, const std::filesystem::path& folder) {
    auto view = std::make_shared<host::DomainView>(domain, folder);
    host::bookmarkOnce(folder, domain->domain().displayName, domain->replica().folder() / "bookmarked");
    return std::static_pointer_cast<void>(view);
  };
}

// Serves the Manager socket until one of `signals` arrives. The socket is
// bound before any domain starts, so that a host that cannot bind it exits
// having started nothing; its requests wait for the start.
void serveUntilSignalled(host::Host& daemon, const std::filesystem::path& socket, const sigset_t& signals) {
  std::mutex startMutex;
  std::condition_variable_any startEnded;
  bool started = false;
  host::ManagerServer server(socket, [&](const std::string& method, const nlohmann::json& params,
                                         const host::ProgressSink& progress, const host::NoticeSink& notice,
                                         std::stop_token stop) {
    {
      std::unique_lock wait(startMutex);
      if (!startEnded.wait(wait, stop, [&] { return started; })) throw CancellationError();
    }
    return daemon.handle(method, params, progress, notice, std::move(stop));
  });
  daemon.startRegisteredDomains();
  {
    std::lock_guard done(startMutex);
    started = true;
  }
  startEnded.notify_all();
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
}

int run(int argc, char** argv) {
  limitAllocatorArenas();
  const std::optional<Arguments> arguments = parseArguments(argc, argv);
  if (!arguments) {
    std::cerr << "usage: vantrel-fileproviderd [--bundle <Vantrel.app>] [--no-views]\n";
    return 2;
  }
  const sigset_t signals = prepareProcess();
  host::Host::Options options;
  options.stateFolder = host::defaultStateFolder();
  host::preparePrivateFolder(options.stateFolder);
  // Held until the process ends, before anything of the state is read.
  const std::optional<FileDescriptor> lock = host::lockStateFolder(options.stateFolder);
  if (!lock) {
    std::cerr << "vantrel-fileproviderd: Another file provider host is running for this user ("
              << options.stateFolder.string() << "); this one exits.\n";
    return EX_TEMPFAIL;
  }
  // The socket's folder is checked before anything starts: a host nobody can
  // reach (no XDG_RUNTIME_DIR, a folder not private) would mount, recover and
  // send only to exit, and start over at each restart of its unit.
  const std::filesystem::path socket = host::socketPath();
  completeOptions(options, *arguments);
  if (arguments->views) host::detachStaleViews(options.visibleRoot);
  host::Host daemon(std::move(options));
  serveUntilSignalled(daemon, socket, signals);
  daemon.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "vantrel-fileproviderd: " << error.what() << "\n";
    return 1;
  }
}
