// URLOpener: opening a web page in the user's default browser.
#pragma once

#include <stop_token>

#include "platform/base/url.h"

namespace vantrel::desktop {

class URLOpener {
 public:
  virtual ~URLOpener() = default;

  // Hands `url` to the desktop to open. Returns once the desktop has taken
  // it, not when the page has loaded. Throws DesktopError urlRefused for
  // anything but an http or https URL with a host (nothing is opened),
  // urlNotOpened when the desktop could not open it; CancellationError when
  // `stop` is requested. Thread-safe.
  virtual void open(const Url& url, std::stop_token stop) = 0;

 protected:
  URLOpener() = default;
};

}  // namespace vantrel::desktop
