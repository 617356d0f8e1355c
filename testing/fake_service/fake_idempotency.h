// Replay of requests that carry an Idempotency-Key.
#pragma once

#include <string>

#include "testing/fake_service/fake_service.h"

namespace vantrel::fake {

// Runs `handler` for `context` at most once per (user, workspace = path
// parameter 0, `operation`, key): a request with the key of a stored reply
// gets that reply byte for byte when its method, path and canonical body are
// those of the first request, and 409 idempotency_mismatch otherwise. Only a
// 200 reply is stored. Counts the outcome in the state's effect counters.
// Throws FakeError invalid_request when the key is missing, empty or repeated.
loopback::ScriptedReply handleIdempotent(const std::string& operation, const RouteHandler& handler,
                                         RouteContext& context);

}  // namespace vantrel::fake
