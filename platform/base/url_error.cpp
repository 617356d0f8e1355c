/*
 * Builds URL errors on the shared Error base, putting in a fixed English sentence for the code
 * when the caller gives no description.
 */
#include "platform/base/url_error.h"

#include <utility>

namespace vantrel {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new code without a text. A value that matches no case leaves the switch and gets the same text
// as unknown.
std::string URLError::standardDescription(Code code) {
  switch (code) {
    case cancelled: return "The request was cancelled.";
    case badURL: return "The URL is not valid.";
    case timedOut: return "The request timed out.";
    case unsupportedURL: return "The URL's scheme is not supported.";
    case cannotFindHost: return "A server with the specified host name could not be found.";
    case cannotConnectToHost: return "Could not connect to the server.";
    case networkConnectionLost: return "The network connection was lost.";
    case dnsLookupFailed: return "The host name lookup failed.";
    case notConnectedToInternet: return "The Internet connection appears to be offline.";
    case badServerResponse: return "The server returned a response that could not be read.";
    case secureConnectionFailed:
      return "A TLS error occurred and a secure connection to the server could not be made.";
    case unknown: break;
  }
  return "An unknown network error occurred.";
}

// An empty description cannot be kept as such: it counts as not given. The text is moved from only
// after the emptiness test has chosen that branch.
URLError::URLError(Code code, std::string description, std::map<std::string, std::string> userInfo,
                   std::exception_ptr underlying)
    : Error(std::string(kURLErrorDomain), code,
            description.empty() ? standardDescription(code) : std::move(description),
            std::move(userInfo), std::move(underlying)) {}

}  // namespace vantrel
