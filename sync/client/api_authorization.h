// APIAuthorization: the one middleware of every client of the service API.
//
// For each request it sets "Vantrel-Share-Metadata: 1" and
// "Authorization: Bearer <token>" (each replacing any field of that name),
// sends, and on a 401 asks the token source once more with the rejected
// token and sends the same request and body again; there is never a third
// send. Only a final status of exactly 200 passes; every other reply becomes
// a SyncError:
//   a second 401                      -> signInRequired
//   a usable error body (see below)   -> api(status, code, "Sync failed (<code>).")
//   403 without one                   -> api(403, forbidden, "Sync failed (forbidden).")
//   503 without one                   -> api(503, temporary_failure, "Sync failed (temporary_failure).")
//   any other status without one      -> invalidResponse("Sync returned HTTP <status> without a Vantrel error.")
// A usable error body is present, at most 65,536 bytes, and decodes strictly
// as Components::Schemas::_Error; its message is never used.
//
// Immutable and stateless: any number of requests run through one value.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "sync/client/middleware.h"
#include "sync/client/transport.h"

namespace vantrel {

// Hands out the bearer token of a request: called with none first, then, after
// a 401, with the token just rejected. Must be safe to call from several
// threads at once; whatever it throws fails the request unchanged.
using TokenSource =
    std::function<std::string(const std::optional<std::string>& rejected, std::stop_token stop)>;

class APIAuthorization final : public http::Middleware {
 public:
  // The longest error body that is read.
  static constexpr std::size_t kMaxErrorBodyBytes = http::kMaxErrorBodyBytes;

  // Throws std::invalid_argument when `token` is empty.
  explicit APIAuthorization(TokenSource token);

  const TokenSource& token() const noexcept { return token_; }

  // Errors of the token source and of `next` pass through unchanged; a token
  // that cannot be a header value (a line break) fails with
  // std::invalid_argument before it is sent.
  http::Reply intercept(const http::Request& request, const http::Body& body,
                        const std::string& baseURL, std::string_view operationId,
                        const http::Next& next, std::stop_token stop) const override;

 private:
  TokenSource token_;
};

}  // namespace vantrel
