// The documented error replies of the service API, one type per status.
#pragma once

#include <cstddef>
#include <functional>

#include "sync/foundation/json_coding.h"
#include "sync/foundation/schemas_error.h"

namespace vantrel::Components {

namespace Parameters {}
namespace RequestBodies {}
namespace Headers {}

namespace Responses {

// The body of an error reply with status `Status`; its one case is a JSON
// error body, held in `json`.
template <int Status>
struct ErrorReplyBody {
  Schemas::_Error json;

  friend bool operator==(const ErrorReplyBody& a, const ErrorReplyBody& b) { return a.json == b.json; }
};

// An error reply with status `Status`; every documented error reply has this
// shape and differs from its siblings only by its type.
template <int Status>
struct ErrorReply {
  using Body = ErrorReplyBody<Status>;
  Body body;

  friend bool operator==(const ErrorReply& a, const ErrorReply& b) { return a.body == b.body; }
};

using E400 = ErrorReply<400>;
using E401 = ErrorReply<401>;
using E403 = ErrorReply<403>;
using E404 = ErrorReply<404>;
using E409 = ErrorReply<409>;
using E410 = ErrorReply<410>;
using E422 = ErrorReply<422>;
using E503 = ErrorReply<503>;

// Feeds the body's case position (0), then the code's text, then the message.
template <int Status>
std::size_t hashValue(const ErrorReplyBody<Status>& body) {
  json::Hasher hasher;
  hasher.combine(0);
  json::hashInto(hasher, body.json);
  return hasher.finalize();
}

}  // namespace Responses
}  // namespace vantrel::Components

template <int Status>
struct std::hash<vantrel::Components::Responses::ErrorReplyBody<Status>> {
  std::size_t operator()(const vantrel::Components::Responses::ErrorReplyBody<Status>& body) const {
    return vantrel::Components::Responses::hashValue(body);
  }
};

template <int Status>
struct std::hash<vantrel::Components::Responses::ErrorReply<Status>> {
  std::size_t operator()(const vantrel::Components::Responses::ErrorReply<Status>& reply) const {
    return vantrel::Components::Responses::hashValue(reply.body);
  }
};
