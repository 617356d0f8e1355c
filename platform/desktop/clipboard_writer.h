// ClipboardWriter: putting text on the user's clipboard.
#pragma once

#include <stop_token>
#include <string>

namespace vantrel::desktop {

class ClipboardWriter {
 public:
  virtual ~ClipboardWriter() = default;

  // Replaces the clipboard's contents with `text`. Throws DesktopError
  // clipboardNotSet when the clipboard was not set, CancellationError when
  // `stop` is requested before anything was sent. Never logs `text`, and no
  // error quotes it. Thread-safe.
  virtual void setText(const std::string& text, std::stop_token stop) = 0;

 protected:
  ClipboardWriter() = default;
};

}  // namespace vantrel::desktop
