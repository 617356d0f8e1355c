// RecordingClipboardWriter: a ClipboardWriter for the tests of its callers.
// It keeps the last text set and refuses when told to. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/desktop/clipboard_writer.h"
#include "platform/desktop/desktop_error.h"

namespace vantrel::desktop {

class RecordingClipboardWriter final : public ClipboardWriter {
 public:
  void setText(const std::string& text, std::stop_token) override {
    const std::lock_guard lock(mutex_);
    if (refuses_) throw DesktopError(DesktopError::clipboardNotSet, "no application");
    text_ = text;
  }

  // Whether later setText() calls throw DesktopError clipboardNotSet.
  void setRefuses(bool refuses) {
    const std::lock_guard lock(mutex_);
    refuses_ = refuses;
  }
  // The clipboard's text; none until one was set.
  std::optional<std::string> text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  bool refuses_ = false;
  std::optional<std::string> text_;
};

}  // namespace vantrel::desktop
