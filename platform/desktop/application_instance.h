// The running Vantrel application as other processes find it: the name of its
// single-instance socket (platform/instance), and the clipboard writer of an
// extension that hands its texts to the application that contains it.
//
// The application listens under applicationInstanceName() of its own bundle,
// and every process that wants to reach it computes the same name from the
// same bundle, so two builds of different identifiers never answer for each
// other.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/bundle/bundle.h"
#include "platform/desktop/clipboard_writer.h"

namespace vantrel::desktop {

// The instance name of an application bundle that names no identifier.
inline constexpr std::string_view kDefaultApplicationInstance = "com.vantrel.app";

// The application's CFBundleIdentifier, or kDefaultApplicationInstance when
// the bundle names none.
std::string applicationInstanceName(const bundle::Bundle& application);

// instance::socketPath(applicationInstanceName(application)); throws what
// socketPath throws (an identifier that is no valid instance name included).
std::filesystem::path applicationInstanceSocket(const bundle::Bundle& application);

// ClipboardWriter of an extension: the running application that contains the
// extension's bundle sets the clipboard (see InstanceClipboardWriter). The
// application is looked up at every call, so it may start after the
// extension. Thread-safe.
class ApplicationClipboardWriter final : public ClipboardWriter {
 public:
  // `extensionBundle`: the extension's ".appex" folder inside the
  // application's bundle; `timeout` bounds each step of the exchange.
  ApplicationClipboardWriter(std::filesystem::path extensionBundle, std::chrono::milliseconds timeout);

  // As InstanceClipboardWriter::setText; also throws DesktopError
  // clipboardNotSet when the extension lies in no application bundle or the
  // application's socket cannot be named.
  void setText(const std::string& text, std::stop_token stop) override;

 private:
  std::filesystem::path applicationSocket() const;

  std::filesystem::path extensionBundle_;  // the extension's ".appex" folder
  std::chrono::milliseconds timeout_;
};

}  // namespace vantrel::desktop
