/*
 * Opens a web page by asking the desktop portal over D-Bus and, if that fails, by running xdg-open
 * as a child process. The URL is checked before either route, so a refused one reaches neither. A
 * portal failure is swallowed and leads to the launcher, while a launcher failure is reported as
 * urlNotOpened. Cancellation is never treated as a failure: it leaves through both routes
 * unchanged, and a child already started is reaped first.
 */
#include "platform/desktop/desktop_url_opener.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/base/descriptor_wait.h"
#include "platform/base/file_descriptor.h"
#include "platform/desktop/bus_call.h"
#include "platform/desktop/desktop_error.h"

extern char** environ;

namespace vantrel::desktop {

namespace {

constexpr BusMethod kOpenURI{"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.OpenURI", "OpenURI"};
constexpr const char* kLauncher = "xdg-open";

bool isWebPage(const Url& url) {
  // Schemes compare without regard to case or locale, so "HTTPS" passes.
  const bool web = g_ascii_strcasecmp(url.scheme().c_str(), "https") == 0 ||
                   g_ascii_strcasecmp(url.scheme().c_str(), "http") == 0;
  return web && url.host() && !url.host()->empty();
}

// The spawned program's settings: stdin on /dev/null, descriptors above
// stderr closed, no signal blocked and SIGPIPE back to its default.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Closes descriptors 3 and up in the child, so it inherits no files or sockets of this
    // process.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives exec; without this the program could start with SIGTERM blocked and
    // ignore a stop.
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    // The mask and the default set take effect only when their flags are set.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSettings() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Waits for the child `pid` to end and reaps it; its wait status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw POSIXError(errno, "waitpid");
  }
  return status;
}

// Waits for `pid` to end, reaping it; on a stop request it is ended first.
int awaitExit(pid_t pid, const std::stop_token& stop) {
  // Called directly: Debian 12's <sys/pidfd.h> declares pidfd_open without
  // C linkage. Without pidfds (kernels before 5.3) the wait cannot be stopped.
  const FileDescriptor exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // A pidfd becomes readable when the process ends, which lets the wait watch for the exit and the
  // stop together.
  if (exited.get() >= 0) {
    try {
      waitForDescriptor(exited.get(), POLLIN, std::nullopt, stop);
    } catch (const CancellationError&) {
      ::kill(pid, SIGTERM);
      // Blocks until the child has acted on SIGTERM; skipping it would leave a zombie.
      reap(pid);
      throw;
    }
  }
  // After the pidfd wait this returns at once; without a pidfd it is the whole wait.
  return reap(pid);
}

void runLauncher(const Url& url, const std::stop_token& stop) {
  const SpawnSettings settings;
  // The argument vector needs mutable char pointers, so both strings are copied into locals that
  // outlive the spawn.
  std::string program = kLauncher;
  std::string argument = url.text();
  char* arguments[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, kLauncher, settings.actions(), settings.attributes(), arguments, environ);
  // posix_spawnp returns the error number instead of setting errno.
  if (spawned != 0) {
    throw DesktopError(DesktopError::urlNotOpened,
                       std::string("xdg-open could not be started: ") + std::strerror(spawned),
                       std::make_exception_ptr(POSIXError(spawned, "posix_spawnp xdg-open")));
  }
  const int status = awaitExit(pid, stop);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                              : "ended by signal " + std::to_string(WTERMSIG(status));
    throw DesktopError(DesktopError::urlNotOpened, "xdg-open did not open the page: it " + how + ".");
  }
}

}  // namespace

DesktopURLOpener::DesktopURLOpener(Options options) : options_(std::move(options)) {}

void DesktopURLOpener::open(const Url& url, std::stop_token stop) {
  if (!isWebPage(url)) {
    throw DesktopError(DesktopError::urlRefused, "Only http and https pages are opened, not a " +
                                                     (url.scheme().empty() ? std::string("relative") : url.scheme()) +
                                                     " URL.");
  }
  if (openThroughPortal(url, stop)) return;
  runLauncher(url, stop);
}

bool DesktopURLOpener::openThroughPortal(const Url& url, const std::stop_token& stop) const {
  // An empty array has no child to take its type from, so the element type is given. The floating
  // result is consumed by the tuple below.
  GVariant* noOptions = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
  GVariant* arguments = g_variant_new("(ss@a{sv})", "", url.text().c_str(), noOptions);
  try {
    callBusMethod({options_.busAddress, options_.portalTimeout}, kOpenURI, arguments, G_VARIANT_TYPE("(o)"), stop);
    return true;
  } catch (const CancellationError&) {
    // Caught ahead of Error so that a stop is not turned into false, which would start xdg-open.
    throw;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace vantrel::desktop
