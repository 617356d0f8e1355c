/*
 * Posts a notification as one Notify call on the session bus and reports every failure but
 * cancellation under a single code. The texts are checked before the arguments are built, so a
 * malformed one never reaches the bus. A failed call keeps the original exception as the cause.
 */
#include "platform/desktop/freedesktop_notifier.h"

#include <gio/gio.h>

#include <utility>

#include "platform/desktop/bus_call.h"
#include "platform/desktop/desktop_error.h"

namespace vantrel::desktop {

namespace {

constexpr BusMethod kNotify{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                            "org.freedesktop.Notifications", "Notify"};
constexpr guint32 kNewNotification = 0;    // replaces no earlier notification
constexpr gint32 kServerDefaultExpiry = -1;

bool isUTF8(const std::string& text) {
  // A NUL is refused too, since c_str() below would pass on only the text before it.
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
         text.find('\0') == std::string::npos;
}

}  // namespace

FreedesktopNotifier::FreedesktopNotifier(Options options) : options_(std::move(options)) {}

void FreedesktopNotifier::post(const Notification& notification, std::stop_token stop) {
  if (!isUTF8(options_.appName) || !isUTF8(notification.title) || !isUTF8(notification.body)) {
    throw DesktopError(DesktopError::notificationNotDelivered, "A notification text is not UTF-8.");
  }
  // GVariant strings must be UTF-8, hence the check above. The two null pointers stand for array
  // builders and give an empty "as" and an empty "a{sv}".
  GVariant* arguments = g_variant_new("(susssasa{sv}i)", options_.appName.c_str(), kNewNotification, "",
                                      notification.title.c_str(), notification.body.c_str(), nullptr, nullptr,
                                      kServerDefaultExpiry);
  try {
    callBusMethod({options_.busAddress, options_.timeout}, kNotify, arguments, G_VARIANT_TYPE("(u)"),
                  std::move(stop));
  } catch (const CancellationError&) {
    throw;
  } catch (const Error& error) {
    throw DesktopError(DesktopError::notificationNotDelivered,
                       "No notification server took the notification: " + error.description(),
                       std::current_exception());
  }
}

}  // namespace vantrel::desktop
