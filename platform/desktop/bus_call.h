// One D-Bus method call over GDBus on a connection of its own, for the
// desktop services that answer on the session bus. A private connection
// (rather than GLib's shared one) keeps a vanishing bus from ending the
// process, and lets tests point the call at a bus of their own.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace vantrel::desktop {

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct BusMethod {
  const char* destination;  // a bus name
  const char* path;         // the object path
  const char* interface;
  const char* name;         // the method's name
};

struct BusOptions {
  // A D-Bus address ("unix:path=..."); none: the session bus.
  std::optional<std::string> address;
  // How long the call may take; a slower answer fails it.
  std::chrono::milliseconds timeout;
};

// Connects to the bus, calls `method` with `arguments` (a tuple; a floating
// reference is taken over) expecting a reply of `replyType`, and returns the
// reply. A bus name that nobody owns is started by the bus when it can be.
// Throws vantrel::Error carrying the GError's domain, code and message when
// the bus cannot be reached or the call fails or takes too long;
// CancellationError when `stop` is requested (also on entry). Thread-safe.
VariantPtr callBusMethod(const BusOptions& options, const BusMethod& method, GVariant* arguments,
                         const GVariantType* replyType, std::stop_token stop);

}  // namespace vantrel::desktop
