// DesktopError: a desktop service that did not do what was asked: no
// notification server took a notification, a web page was not opened, the
// clipboard was not set. Callers decide by code; the description says what
// failed for the log, and never quotes a clipboard text.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vantrel::desktop {

inline constexpr std::string_view kDesktopErrorDomain = "Vantrel.Desktop";

class DesktopError : public Error {
 public:
  enum Code : std::int64_t {
    notificationNotDelivered = 1,  // no notification server took it
    urlRefused = 2,                // not a web page: nothing was opened
    urlNotOpened = 3,              // neither the portal nor xdg-open opened it
    clipboardNotSet = 4,           // no application set the clipboard
  };

  DesktopError(Code code, std::string description, std::exception_ptr underlying = nullptr);
};

}  // namespace vantrel::desktop
