// RecordingURLOpener: a URLOpener for the tests of its callers. It records
// the URLs it was given and fails when told to. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/desktop_error.h"
#include "platform/desktop/url_opener.h"

namespace vantrel::desktop {

class RecordingURLOpener final : public URLOpener {
 public:
  void open(const Url& url, std::stop_token) override {
    const std::lock_guard lock(mutex_);
    if (fails_) throw DesktopError(DesktopError::urlNotOpened, "no browser");
    opened_.push_back(url.text());
  }

  // Whether later open() calls throw DesktopError urlNotOpened.
  void setFails(bool fails) {
    const std::lock_guard lock(mutex_);
    fails_ = fails;
  }
  std::vector<std::string> opened() const {
    const std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  bool fails_ = false;
  std::vector<std::string> opened_;  // texts of the URLs opened, in order
};

}  // namespace vantrel::desktop
