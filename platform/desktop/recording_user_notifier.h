// RecordingUserNotifier: a UserNotifier for the tests of its callers. It
// answers with a scripted authorization, records the questions and the posts,
// and fails a post when told to. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/desktop/desktop_error.h"
#include "platform/desktop/user_notifier.h"

namespace vantrel::desktop {

class RecordingUserNotifier final : public UserNotifier {
 public:
  struct Script {
    NotificationAuthorization authorization = NotificationAuthorization::authorized;
    // What requestAuthorization() answers; none: it throws.
    std::optional<bool> allowsWhenAsked = true;
    bool postFails = false;  // post() throws DesktopError notificationNotDelivered
  };

  explicit RecordingUserNotifier(Script script) : script_(script) {}

  NotificationAuthorization authorization() override {
    const std::lock_guard lock(mutex_);
    return script_.authorization;
  }

  bool requestAuthorization(std::stop_token) override {
    const std::lock_guard lock(mutex_);
    ++questions_;
    if (!script_.allowsWhenAsked) throw DesktopError(DesktopError::notificationNotDelivered, "asking failed");
    if (*script_.allowsWhenAsked) script_.authorization = NotificationAuthorization::authorized;
    return *script_.allowsWhenAsked;
  }

  void post(const Notification& notification, std::stop_token) override {
    const std::lock_guard lock(mutex_);
    if (script_.postFails) throw DesktopError(DesktopError::notificationNotDelivered, "no notification server");
    posted_.push_back(notification);
  }

  int questions() const {
    const std::lock_guard lock(mutex_);
    return questions_;
  }
  std::vector<Notification> posted() const {
    const std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  mutable std::mutex mutex_;
  Script script_;                    // what the notifier answers
  int questions_ = 0;                // calls of requestAuthorization()
  std::vector<Notification> posted_; // successful posts, in order
};

}  // namespace vantrel::desktop
