// FreedesktopNotifier: UserNotifier over the desktop's notification server,
// the method org.freedesktop.Notifications.Notify on the session bus (GDBus).
//
// Every post opens a connection of its own, so posting is thread-safe and a
// session bus that goes away only fails the posts made without it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/desktop/user_notifier.h"

namespace vantrel::desktop {

class FreedesktopNotifier final : public UserNotifier {
 public:
  struct Options {
    std::string appName;                    // the notification's sender as the desktop shows it
    std::optional<std::string> busAddress;  // a D-Bus address; none: the session bus
    std::chrono::milliseconds timeout;      // how long a post waits for the server
  };

  explicit FreedesktopNotifier(Options options);

  // Always authorized: the freedesktop service has no permission to ask for.
  NotificationAuthorization authorization() override { return NotificationAuthorization::authorized; }
  bool requestAuthorization(std::stop_token) override { return true; }
  // Sends Notify(appName, 0, "", title, body, [], {}, -1): a new notification
  // with the server's default expiry. Throws DesktopError
  // notificationNotDelivered (the bus's error as its underlying error) when
  // the bus cannot be reached, no server owns the name, the server fails or
  // does not answer in time, or a text is not UTF-8; CancellationError.
  void post(const Notification& notification, std::stop_token stop) override;

 private:
  Options options_;
};

}  // namespace vantrel::desktop
