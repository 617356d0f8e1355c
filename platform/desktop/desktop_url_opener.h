// DesktopURLOpener: URLOpener through the desktop portal, else xdg-open.
//
// First the portal's org.freedesktop.portal.OpenURI.OpenURI on the session
// bus; the page counts as opened once the portal took the request. When the
// portal cannot be reached or fails, `xdg-open <url>` runs, found on PATH and
// started with posix_spawnp from an argument vector (never through a shell),
// with stdin on /dev/null, no descriptor of ours beyond stderr and stdout,
// and default signal handling; its exit is awaited and reaped, and only exit
// status 0 counts as opened.
//
// Only http and https URLs with a host are opened: the URL comes from the
// service, and another scheme (file:, a custom handler) could start any
// program the desktop associates with it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/desktop/url_opener.h"

namespace vantrel::desktop {

class DesktopURLOpener final : public URLOpener {
 public:
  struct Options {
    std::optional<std::string> busAddress;    // a D-Bus address; none: the session bus
    std::chrono::milliseconds portalTimeout;  // how long the portal may take to answer
  };

  explicit DesktopURLOpener(Options options);

  // See URLOpener::open. xdg-open is awaited as long as it runs (under some
  // desktops it runs the browser itself); a stop request ends it with
  // SIGTERM, reaps it and throws CancellationError.
  void open(const Url& url, std::stop_token stop) override;

 private:
  // Whether the portal took `url`; false when it failed or is not there.
  bool openThroughPortal(const Url& url, const std::stop_token& stop) const;

  Options options_;
};

}  // namespace vantrel::desktop
