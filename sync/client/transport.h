// The transport: the last step of every request, which puts it on the wire.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "sync/client/http_message.h"

namespace vantrel::http {

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends `request` with `body` (or none) to joinURL(baseURL, request.pathAndQuery)
  // and returns the reply, whatever its status. Redirects are never followed:
  // a 3xx comes back as the reply. A zero-length reply body comes back as no
  // body. `operationId` names the operation for diagnostics only.
  // Throws URLError when no reply could be had, CancellationError when `stop`
  // is requested before or during the exchange. Safe to call from any number
  // of threads at once.
  virtual Reply send(const Request& request, const Body& body, const std::string& baseURL,
                     std::string_view operationId, std::stop_token stop) const = 0;
};

}  // namespace vantrel::http
