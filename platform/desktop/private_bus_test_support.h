// A D-Bus bus of the test's own and services on it, so that tests of the
// desktop services never meet the session's real notification server or
// portal, and tests running at once never meet each other's.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace vantrel::desktop {

// A dbus-daemon listening in a temporary folder, with no services it could
// start by itself. Its address is ready when the constructor returns.
class PrivateBus {
 public:
  // Throws std::runtime_error when the daemon does not start.
  PrivateBus();
  // Ends the daemon, reaps it and removes the folder.
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  // Ends and reaps the daemon, if any, and removes the folder.
  void release() noexcept;

  std::filesystem::path folder_;  // the configuration and the socket
  std::string address_;           // "unix:path=<folder>/bus"
  pid_t daemon_ = -1;
};

// A service on a bus: owns `name`, exports one object at `path` with the one
// interface described by `introspection` (D-Bus introspection XML), and
// answers its method calls with `handler` on a thread of its own.
class FakeBusService {
 public:
  // Gets the method's name and its parameters (a tuple); returns the reply
  // tuple (a floating reference is taken over), or null for an error reply.
  using Handler = std::function<GVariant*(const std::string& method, GVariant* parameters)>;

  // Returns once the name is owned. Throws std::runtime_error otherwise.
  FakeBusService(const std::string& address, std::string name, std::string path, const std::string& introspection,
                 Handler handler);
  // Releases the name and joins the thread.
  ~FakeBusService();
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

 private:
  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  // Connects, registers and owns the name on the service thread; throws.
  GDBusConnection* start(const std::string& address, const std::string& introspection);
  // Exports the object at path_; false when the XML or the export fails.
  bool exportObject(GDBusConnection* connection, const std::string& introspection);
  // Whether the connection now is the name's primary owner.
  bool ownName(GDBusConnection* connection);

  std::string name_;
  std::string path_;
  Handler handler_;
  GMainContext* context_;  // the service thread's context, where calls arrive
  GMainLoop* loop_;        // runs on the service thread until the destructor
  std::thread thread_;
};

}  // namespace vantrel::desktop
