// Middlewares: steps that see, change and resend a request between the
// operation's serializer and the transport.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sync/client/http_message.h"
#include "sync/client/transport.h"

namespace vantrel::http {

// Sends a request through the rest of the chain (the following middlewares,
// then the transport) and returns its reply. May be called more than once.
using Next = std::function<Reply(const Request& request, const Body& body,
                                 const std::string& baseURL, std::stop_token stop)>;

class Middleware {
 public:
  virtual ~Middleware() = default;

  // Handles one request: typically changes a copy of `request` and calls
  // `next` with it. Whatever it throws ends the call; the runtime client
  // wraps it (see ClientError). Must be safe to call from any number of
  // threads at once.
  virtual Reply intercept(const Request& request, const Body& body, const std::string& baseURL,
                          std::string_view operationId, const Next& next,
                          std::stop_token stop) const = 0;
};

using Middlewares = std::vector<std::shared_ptr<const Middleware>>;

// Runs `middlewares` in list order, the last one's `next` being `transport`.
// Errors pass through unchanged.
Reply sendThrough(std::span<const std::shared_ptr<const Middleware>> middlewares,
                  const Transport& transport, const Request& request, const Body& body,
                  const std::string& baseURL, std::string_view operationId, std::stop_token stop);

}  // namespace vantrel::http
