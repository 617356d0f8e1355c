// UserNotifier: showing the user a short notification ("Copied link to
// clipboard"), with the question whether the user allows them.
//
// The freedesktop notification service has no authorization model: its
// implementation answers "authorized" and never asks. The answers stay in the
// interface so that callers keep one flow for desktops that do ask.
#pragma once

#include <stop_token>
#include <string>

namespace vantrel::desktop {

enum class NotificationAuthorization {
  notDetermined,  // the user was not asked yet: requestAuthorization() asks
  denied,         // nothing is to be posted
  authorized,
};

struct Notification {
  std::string title;  // one line, UTF-8
  std::string body;   // may be empty
};

class UserNotifier {
 public:
  virtual ~UserNotifier() = default;

  // Whether notifications may be posted now. Does not block.
  virtual NotificationAuthorization authorization() = 0;
  // Asks the user to allow notifications; true when allowed. Throws an Error
  // when the question could not be asked, CancellationError when `stop` is
  // requested.
  virtual bool requestAuthorization(std::stop_token stop) = 0;
  // Shows `notification` at once. Throws DesktopError
  // notificationNotDelivered when no notification server took it (none runs,
  // it failed or did not answer in time), CancellationError when `stop` is
  // requested. Thread-safe.
  virtual void post(const Notification& notification, std::stop_token stop) = 0;

 protected:
  UserNotifier() = default;
};

}  // namespace vantrel::desktop
