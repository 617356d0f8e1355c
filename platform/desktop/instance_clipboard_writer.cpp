/*
 * Passes a text to the running application over its instance socket and turns each failure of the
 * exchange into clipboardNotSet. The stop token is read once, before sending, because the exchange
 * takes only a timeout.
 */
#include "platform/desktop/instance_clipboard_writer.h"

#include <utility>

#include "platform/desktop/desktop_error.h"
#include "platform/instance/instance_socket.h"

namespace vantrel::desktop {

InstanceClipboardWriter::InstanceClipboardWriter(std::filesystem::path socket, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), timeout_(timeout) {}

void InstanceClipboardWriter::setText(const std::string& text, std::stop_token stop) {
  if (stop.stop_requested()) throw CancellationError();
  instance::Delivery delivery;
  try {
    delivery = instance::sendToRunningInstance(socket_, instance::SetClipboardText{text}, timeout_);
  } catch (const Error& error) {
    throw DesktopError(DesktopError::clipboardNotSet,
                       "The application did not set the clipboard: " + error.description(), std::current_exception());
  }
  // An absent application comes back as a delivery result and not as an exception, so it needs its
  // own check.
  if (delivery == instance::Delivery::noListener) {
    throw DesktopError(DesktopError::clipboardNotSet, "No Vantrel application is running to set the clipboard.");
  }
}

}  // namespace vantrel::desktop
