/*
 * Wraps a route handler so that a retried request gets its first reply instead of a second effect.
 * The key is checked and the request fingerprinted before the stored replies are consulted; then
 * the request is replayed, refused as a mismatch or handed to the handler, whose 200 reply is
 * stored for the next retry.
 */
#include "testing/fake_service/fake_idempotency.h"

#include <nlohmann/json.hpp>

namespace vantrel::fake {

namespace {

// Method, path and the body with its keys sorted and its layout dropped, so
// that the same request written another way has the same fingerprint.
std::string fingerprintOf(const loopback::RecordedRequest& request) {
  std::string body = request.body;
  const auto parsed = nlohmann::json::parse(request.body, nullptr, false);
  // Text that is not JSON stays as it came, so it matches only an identical body.
  if (!parsed.is_discarded()) body = parsed.dump();
  return request.method + " " + request.path() + "\n" + body;
}

std::string keyOf(const loopback::RecordedRequest& request) {
  const auto key = request.header("Idempotency-Key");
  if (!key || key->empty() || request.headerCount("Idempotency-Key") != 1) {
    throw FakeError(ErrorCode::invalid_request, "This operation needs exactly one Idempotency-Key.");
  }
  return *key;
}

}  // namespace

loopback::ScriptedReply handleIdempotent(const std::string& operation, const RouteHandler& handler,
                                         RouteContext& context) {
  const std::string key = keyOf(context.request);
  // The route's first path parameter must be the workspace; at() throws when there is none.
  const IdempotencyScope scope{context.userId(), context.pathParameters.at(0), operation, key};
  const std::string fingerprint = fingerprintOf(context.request);
  FakeState& state = context.state;
  if (const auto stored = state.idempotency.find(scope); stored != state.idempotency.end()) {
    if (stored->second.fingerprint != fingerprint) {
      state.countEffect(operation, key, &EffectCounts::mismatched);
      throw FakeError(ErrorCode::idempotency_mismatch, "This Idempotency-Key was used for another request.");
    }
    state.countEffect(operation, key, &EffectCounts::replayed);
    return loopback::ScriptedReply::json(stored->second.status, stored->second.body);
  }
  // A FakeError thrown here leaves nothing stored, so a retry with the key runs the handler again.
  loopback::ScriptedReply reply = handler(context);
  if (reply.status == 200) {
    state.idempotency.emplace(scope, IdempotencyRecord{fingerprint, reply.status, reply.body});
    state.countEffect(operation, key, &EffectCounts::carriedOut);
  }
  return reply;
}

}  // namespace vantrel::fake
