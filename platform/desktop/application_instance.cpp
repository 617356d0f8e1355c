/*
 * Derives an application's socket from its bundle identifier and sends an extension's clipboard
 * text there. setText() finds the containing application, loads its bundle, names the socket and
 * passes the text to a temporary InstanceClipboardWriter.
 */
#include "platform/desktop/application_instance.h"

#include <optional>
#include <utility>

#include "platform/bundle/entitlements.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/instance_clipboard_writer.h"
#include "platform/instance/instance_socket.h"

namespace vantrel::desktop {

std::string applicationInstanceName(const bundle::Bundle& application) {
  const std::string identifier = application.string("CFBundleIdentifier");
  // An empty identifier counts as none, so the socket name is never built from an empty string.
  return identifier.empty() ? std::string(kDefaultApplicationInstance) : identifier;
}

std::filesystem::path applicationInstanceSocket(const bundle::Bundle& application) {
  return instance::socketPath(applicationInstanceName(application));
}

ApplicationClipboardWriter::ApplicationClipboardWriter(std::filesystem::path extensionBundle,
                                                       std::chrono::milliseconds timeout)
    : extensionBundle_(std::move(extensionBundle)), timeout_(timeout) {}

void ApplicationClipboardWriter::setText(const std::string& text, std::stop_token stop) {
  InstanceClipboardWriter(applicationSocket(), timeout_).setText(text, std::move(stop));
}

std::filesystem::path ApplicationClipboardWriter::applicationSocket() const {
  const std::optional<std::filesystem::path> application = bundle::containingApplication(extensionBundle_);
  if (!application) throw DesktopError(DesktopError::clipboardNotSet, "The extension lies in no application.");
  // A bundle that cannot be loaded and an identifier that makes no valid socket name both become
  // clipboardNotSet, with the original exception attached as the cause. Errors of the exchange
  // itself arise outside this block.
  try {
    return applicationInstanceSocket(bundle::Bundle::load(*application));
  } catch (...) {
    throw DesktopError(DesktopError::clipboardNotSet, "The application's socket is unknown.", std::current_exception());
  }
}

}  // namespace vantrel::desktop
