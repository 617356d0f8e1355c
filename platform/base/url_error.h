// Errors of URL loading: the transport's failures, in the platform's URL error
// domain and with the platform's codes.
//
// Callers decide by code: the retry step retries timedOut and
// networkConnectionLost, the offline test also counts the "cannot reach"
// codes, and the extension's error mapping treats cancelled as a user
// cancellation. A description never holds the URL, since storage URLs carry
// signatures.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>

#include "platform/base/error.h"

namespace vantrel {

class URLError : public Error {
 public:
  // The platform's values for the codes the transport produces.
  enum Code : std::int64_t {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    secureConnectionFailed = -1200,
  };

  // Domain "NSURLErrorDomain". An empty description takes the code's
  // standard text; `userInfo` may add detail (never a URL or a header).
  explicit URLError(Code code, std::string description = {},
                    std::map<std::string, std::string> userInfo = {},
                    std::exception_ptr underlying = nullptr);

  Code urlCode() const noexcept { return static_cast<Code>(code()); }

  // The standard text of a code ("The request timed out." for timedOut).
  static std::string standardDescription(Code code);
};

}  // namespace vantrel
