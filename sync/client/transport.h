// The transport: the last step of every request, which puts it on the wire.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "sync/client/http_message.h"

namespace vantrel::http {

// The longest reply body that is ever read when the status is not 200: no
// caller uses more of an error reply than this.
inline constexpr std::size_t kMaxErrorBodyBytes = 65'536;
// The longest body of a 200 reply: generous for any record the service
// sends, and a bound on the memory a reply can take.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends `request` with `body` (or none) to joinURL(baseURL, request.pathAndQuery)
  // and returns the reply, whatever its status. Redirects are never followed:
  // a 3xx comes back as the reply. A zero-length reply body comes back as no
  // body. `operationId` names the operation for diagnostics only.
  // A body is never collected past its bound: a reply whose status is not
  // 200 comes back with at most kMaxErrorBodyBytes + 1 bytes of its body (one
  // more than any caller reads, so an oversized body stays recognisable),
  // the rest never received.
  // Throws SyncError::invalidResponse when a 200 reply's body exceeds
  // kMaxBodyBytes, URLError when no reply could be had, CancellationError
  // when `stop` is requested before or during the exchange. Safe to call from
  // any number of threads at once.
  virtual Reply send(const Request& request, const Body& body, const std::string& baseURL,
                     std::string_view operationId, std::stop_token stop) const = 0;
};

}  // namespace vantrel::http
