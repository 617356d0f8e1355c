/*
 * Runs a dbus-daemon in a fresh temporary folder and puts scripted services on it. PrivateBus
 * writes the configuration, spawns the daemon and polls its socket, so the address can be used
 * once the constructor returns. FakeBusService connects on its own thread, exports its object,
 * claims its name and then runs a GLib loop that hands incoming calls to the handler. Its
 * constructor waits for that setup to succeed or fail, and its destructor ends the loop before
 * joining the thread. A bus must be up before a service is given its address.
 */
#include "platform/desktop/private_bus_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <future>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace vantrel::desktop {

namespace {

// A session bus that anyone on it may use, and that starts nothing.
std::string configuration(const std::filesystem::path& socket) {
  // EXTERNAL identifies a client by its socket credentials, and the rule on owning lets ownName()
  // claim whatever name a test chooses.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + socket.string() + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

bool accepts(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only a completed connect shows that the daemon is listening; the socket's file can exist
  // before that.
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

PrivateBus::PrivateBus() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-bus-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  const std::filesystem::path socket = folder_ / "bus";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(folder_ / "bus.conf") << configuration(socket);
  address_ = "unix:path=" + socket.string();

  std::string program = "dbus-daemon";
  std::string config = "--config-file=" + (folder_ / "bus.conf").string();
  // Without a fork the spawned pid is the daemon itself, which waitpid() and kill() rely on.
  std::string noFork = "--nofork";
  char* arguments[] = {program.data(), config.data(), noFork.data(), nullptr};
  // Its complaints (a root daemon cannot raise its descriptor limit) go to a
  // log, quoted when it does not start.
  const std::string log = (folder_ / "daemon.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int spawned = ::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    daemon_ = -1;
    throw std::runtime_error("dbus-daemon could not be started");
  }
  // Tries every 10 ms and gives up when tries reaches 1001, so after at least 10.01 seconds of
  // sleep.
  for (int tries = 0; !accepts(socket); ++tries) {
    // Reaps a daemon that has already exited. The -1 ends the polling in this pass and keeps
    // release() from signalling a pid that may be reused.
    if (::waitpid(daemon_, nullptr, WNOHANG) == daemon_) daemon_ = -1;
    if (tries > 1000 || daemon_ < 0) {
      std::stringstream complaints;
      // The log must be read before release() deletes its folder. The call is explicit because no
      // destructor runs when a constructor throws.
      complaints << std::ifstream(log).rdbuf();
      release();
      throw std::runtime_error("dbus-daemon did not start listening: " + complaints.str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

PrivateBus::~PrivateBus() { release(); }

void PrivateBus::release() noexcept {
  // The check matters: kill() with -1 would signal every process the user may signal.
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    // Waits for the daemon's end before its folder goes, and waits again if a signal interrupts.
    while (::waitpid(daemon_, nullptr, 0) < 0 && errno == EINTR) {
    }
    daemon_ = -1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

FakeBusService::FakeBusService(const std::string& address, std::string name, std::string path,
                               const std::string& introspection, Handler handler)
    : name_(std::move(name)),
      path_(std::move(path)),
      handler_(std::move(handler)),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  // The constructor's arguments are used only until the promise is set, and the constructor waits
  // for that, so capturing them by reference works.
  thread_ = std::thread([&, this] {
    // GIO delivers an object's calls to the context that is the thread default at registration, so
    // this must precede start().
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = nullptr;
    try {
      connection = start(address, introspection);
      started.set_value();
    } catch (...) {
      started.set_exception(std::current_exception());
    }
    // Still null when start() threw; the thread then ends without a loop and the constructor can
    // join it.
    if (connection != nullptr) {
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context_);
  });
  try {
    // Rethrows here what start() threw on the service thread.
    ready.get();
  } catch (...) {
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    throw;
  }
}

FakeBusService::~FakeBusService() {
  // A direct quit would be lost if it came before g_main_loop_run() began. Queued in the context,
  // it waits until the loop runs it.
  g_main_context_invoke(
      context_,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

GDBusConnection* FakeBusService::start(const std::string& address, const std::string& introspection) {
  GError* error = nullptr;
  // The bus flag makes GIO send the Hello message that a bus expects first.
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection =
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (connection == nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot connect to the bus: " + message);
  }
  // The object is exported before the name is claimed, so whoever sees the name finds the object
  // too.
  if (!exportObject(connection, introspection) || !ownName(connection)) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    throw std::runtime_error("cannot serve " + name_ + " at " + path_);
  }
  return connection;
}

bool FakeBusService::exportObject(GDBusConnection* connection, const std::string& introspection) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection.c_str(), nullptr);
  if (node == nullptr) return false;
  static const GDBusInterfaceVTable vtable{&FakeBusService::onMethodCall, nullptr, nullptr, {}};
  const guint registration = g_dbus_connection_register_object(connection, path_.c_str(), node->interfaces[0],
                                                               &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  return registration != 0;
}

bool FakeBusService::ownName(GDBusConnection* connection) {
  // When another connection has the name, the bus answers 3 (exists) instead of queueing this one,
  // and ownName() returns false.
  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name_.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (reply == nullptr) return false;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer == kPrimaryOwner;
}

void FakeBusService::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  // Runs on the service thread's loop, so a slow handler holds up later calls and the destructor.
  GVariant* reply = static_cast<FakeBusService*>(self)->handler_(method, parameters);
  if (reply == nullptr) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused by the test");
  } else {
    g_dbus_method_invocation_return_value(invocation, reply);
  }
}

}  // namespace vantrel::desktop
