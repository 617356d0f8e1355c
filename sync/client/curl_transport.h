// The transport of the typed client over a libcurl session.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "sync/client/curl_session.h"
#include "sync/client/transport.h"

namespace vantrel::http {

// Sends each request on a new handle of its session (see CurlSession for the
// policy and the time-outs) and returns the reply as received.
//
// Methods: GET carries no body (a GET with a body is refused with
// std::invalid_argument before anything is sent). POST, PATCH and PUT send
// their body with its length; without a body they send "Content-Length: 0".
// DELETE sends its body, if any. libcurl never adds a Content-Type of its
// own: a request without one goes without one.
//
// The reply's header fields are those of the final status line (interim 1xx
// heads are dropped), in order; a zero-length body is reported as no body.
class CurlTransport final : public Transport {
 public:
  // `session` must not be null.
  explicit CurlTransport(std::shared_ptr<const CurlSession> session = apiSession());

  const std::shared_ptr<const CurlSession>& session() const noexcept { return session_; }

  Reply send(const Request& request, const Body& body, const std::string& baseURL,
             std::string_view operationId, std::stop_token stop) const override;

 private:
  std::shared_ptr<const CurlSession> session_;
};

}  // namespace vantrel::http
