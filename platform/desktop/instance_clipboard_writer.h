// InstanceClipboardWriter: ClipboardWriter for a process without a window,
// which cannot own the clipboard (a Wayland client needs a surface; an X11
// owner must keep serving the selection). It hands the text to the running
// application over its single-instance socket (a "setClipboardText" request,
// platform/instance), and the application sets the clipboard.
#pragma once

#include <chrono>
#include <filesystem>

#include "platform/desktop/clipboard_writer.h"

namespace vantrel::desktop {

class InstanceClipboardWriter final : public ClipboardWriter {
 public:
  // `socket`: the application's instance socket (instance::socketPath);
  // `timeout`: the limit of each step of the exchange (connect, send, reply).
  InstanceClipboardWriter(std::filesystem::path socket, std::chrono::milliseconds timeout);

  // Succeeds when the application answers "accepted". Throws DesktopError
  // clipboardNotSet, with the cause as its underlying error, when no
  // application listens, it refuses or does not understand the request, it
  // does not answer in time, the socket fails, or `text` breaks the
  // request's rules (empty, above instance::kMaxClipboardTextBytes, control
  // characters other than line feed and tab, not UTF-8). `stop` is checked
  // before sending; the exchange itself is bounded by the timeout.
  void setText(const std::string& text, std::stop_token stop) override;

 private:
  std::filesystem::path socket_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vantrel::desktop
