/*
 * Runs a request through the middleware list by recursion: the front one gets a callback that
 * sends through the rest, and an empty list reaches the transport.
 */
#include "sync/client/middleware.h"

namespace vantrel::http {

Reply sendThrough(std::span<const std::shared_ptr<const Middleware>> middlewares,
                  const Transport& transport, const Request& request, const Body& body,
                  const std::string& baseURL, std::string_view operationId, std::stop_token stop) {
  if (middlewares.empty()) return transport.send(request, body, baseURL, operationId, stop);
  // Captures by reference, so it must not be called after this function returns.
  Next next = [&](const Request& r, const Body& b, const std::string& url, std::stop_token s) {
    return sendThrough(middlewares.subspan(1), transport, r, b, url, operationId, s);
  };
  return middlewares.front()->intercept(request, body, baseURL, operationId, next, stop);
}

}  // namespace vantrel::http
