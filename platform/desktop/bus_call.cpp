/*
 * Makes one blocking D-Bus call and turns GLib's results into C++ ownership and exceptions. The
 * stop token is bridged to a GCancellable, which the address lookup, the connection and the call
 * all share, so one stop request interrupts whichever is running. Each step that returns null goes
 * through the same failure path, which decides between cancellation and an ordinary error.
 */
#include "platform/desktop/bus_call.h"

#include <algorithm>
#include <utility>

#include "platform/base/error.h"

namespace vantrel::desktop {

namespace {

// Overload resolution picks the release function: GError and gchar have their own, and every other
// pointer converts to gpointer and is unreferenced as a GObject.
struct GLibFree {
  void operator()(GError* error) const { g_error_free(error); }
  void operator()(gchar* text) const { g_free(text); }
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GLibPtr = std::unique_ptr<T, GLibFree>;

struct CancelOnStop {
  GCancellable* cancellable;
  void operator()() const noexcept { g_cancellable_cancel(cancellable); }
};

// Takes ownership of `reported`. The stop is tested first because a cancelled GLib operation also
// reports a GError.
[[noreturn]] void fail(GError* reported, const std::stop_token& stop) {
  const GLibPtr<GError> error(reported);
  if (stop.stop_requested()) throw CancellationError();
  throw Error(g_quark_to_string(error->domain), error->code, error->message);
}

std::string sessionBusAddress(GCancellable* cancellable, const std::stop_token& stop) {
  GError* error = nullptr;
  const GLibPtr<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error));
  if (!address) fail(error, stop);
  return address.get();
}

// A connection of its own to the bus at `address`, closed when it goes.
class PrivateConnection {
 public:
  PrivateConnection(const std::string& address, GCancellable* cancellable, const std::stop_token& stop) {
    GError* error = nullptr;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    connection_.reset(g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, cancellable, &error));
    if (!connection_) fail(error, stop);
  }
  // Runs only after a successful constructor, so the connection is never null here.
  ~PrivateConnection() { g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr); }
  PrivateConnection(const PrivateConnection&) = delete;
  PrivateConnection& operator=(const PrivateConnection&) = delete;

  GDBusConnection* get() const { return connection_.get(); }

 private:
  GLibPtr<GDBusConnection> connection_;
};

}  // namespace

VariantPtr callBusMethod(const BusOptions& options, const BusMethod& method, GVariant* arguments,
                         const GVariantType* replyType, std::stop_token stop) {
  // Sinking the floating reference before the first throw frees the arguments on every path.
  const VariantPtr ownedArguments(g_variant_ref_sink(arguments));
  if (stop.stop_requested()) throw CancellationError();
  const GLibPtr<GCancellable> cancellable(g_cancellable_new());
  // Declared after the cancellable, so it is unregistered before the cancellable is released.
  const std::stop_callback onStop(stop, CancelOnStop{cancellable.get()});

  const PrivateConnection connection(options.address ? *options.address : sessionBusAddress(cancellable.get(), stop),
                                     cancellable.get(), stop);
  // GDBus reads -1 as its default timeout, so zero and negative values become 1 ms.
  const auto timeout =
      static_cast<gint>(std::clamp<std::chrono::milliseconds::rep>(options.timeout.count(), 1, G_MAXINT));
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(connection.get(), method.destination, method.path, method.interface,
                                               method.name, ownedArguments.get(), replyType, G_DBUS_CALL_FLAGS_NONE,
                                               timeout, cancellable.get(), &error));
  if (!reply) fail(error, stop);
  return reply;
}

}  // namespace vantrel::desktop
