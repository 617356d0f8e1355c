/*
 * Puts a bearer token on a request, sends it through `next` and decides whether the reply may
 * pass. intercept() drives the exchange on its own copy of the request, asking the token source
 * before each send. A final reply that is neither 200 nor 401 goes to errorForReply(), which looks
 * for a code in the body first and uses the status only when there is none.
 */
#include "sync/client/api_authorization.h"

#include <stdexcept>
#include <utility>

#include "sync/foundation/decoding_error.h"
#include "sync/foundation/schemas_error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

using ServiceCode = SyncError::ServiceCode;

// The service's code from a usable error body, or none.
std::optional<ServiceCode> serviceCodeOf(const http::Body& body) {
  // The size is checked before decoding, so an oversized body is never parsed and counts as having
  // no code.
  if (!body || body->size() > APIAuthorization::kMaxErrorBodyBytes) return std::nullopt;
  try {
    return json::decode<Components::Schemas::_Error>(*body).code;
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

SyncError apiError(int status, ServiceCode code) {
  return SyncError::api(status, code, "Sync failed (" + std::string(json::rawValue(code)) + ").");
}

SyncError errorForReply(const http::Reply& reply) {
  const int status = reply.response.status;
  // The body's code wins over the status: a 503 carrying invalid_request is reported as
  // invalid_request, not temporary_failure.
  if (const auto code = serviceCodeOf(reply.body)) return apiError(status, *code);
  if (status == 403) return apiError(403, ServiceCode::forbidden);
  if (status == 503) return apiError(503, ServiceCode::temporary_failure);
  return SyncError::invalidResponse("Sync returned HTTP " + std::to_string(status) +
                                    " without a Vantrel error.");
}

void authorize(http::Request& request, const std::string& token) {
  request.headers.set("Authorization", "Bearer " + token);
}

}  // namespace

APIAuthorization::APIAuthorization(TokenSource token) : token_(std::move(token)) {
  if (!token_) throw std::invalid_argument("APIAuthorization needs a token source");
}

http::Reply APIAuthorization::intercept(const http::Request& request, const http::Body& body,
                                        const std::string& baseURL, std::string_view,
                                        const http::Next& next, std::stop_token stop) const {
  http::Request authorized = request;
  authorized.headers.set("Vantrel-Share-Metadata", "1");
  // Kept in a variable because a 401 hands this same token back to the source as the rejected one.
  const std::string token = token_(std::nullopt, stop);
  authorize(authorized, token);
  http::Reply reply = next(authorized, body, baseURL, stop);
  if (reply.response.status == 401) {
    reply = {};  // dropped unread
    authorize(authorized, token_(token, stop));
    reply = next(authorized, body, baseURL, stop);
    if (reply.response.status == 401) throw SyncError::signInRequired();
  }
  if (reply.response.status == 200) return reply;
  throw errorForReply(reply);
}

}  // namespace vantrel
