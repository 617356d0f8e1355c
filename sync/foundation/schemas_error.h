// The service's error body and its documented error replies.
#pragma once

#include <string>
#include <tuple>

#include "sync/foundation/json_coding.h"

namespace vantrel::Components::Schemas {

// The body of every error reply of the service API: exactly "code" and "message".
struct _Error {
  // The service's error codes, in this order (positions are stable).
  enum class codePayload {
    invalid_request,
    invalid_token,
    forbidden,
    not_found,
    stale_base,
    name_collision,
    idempotency_mismatch,
    invalid_move,
    folder_not_empty,
    upload_incomplete,
    integrity_error,
    cursor_expired,
    page_expired,
    upload_expired,
    temporary_failure,
  };

  codePayload code{};
  std::string message{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("code", &_Error::code), json::field("message", &_Error::message)};
  }
};

// The raw value of each code is its case name; there is no catch-all case, so
// a body with any other code does not decode.
constexpr json::TextEnumCases<15> textEnumCases(_Error::codePayload) {
  return {"Components.Schemas._Error.codePayload",
          {"invalid_request", "invalid_token", "forbidden", "not_found", "stale_base", "name_collision",
           "idempotency_mismatch", "invalid_move", "folder_not_empty", "upload_incomplete", "integrity_error",
           "cursor_expired", "page_expired", "upload_expired", "temporary_failure"}};
}

}  // namespace vantrel::Components::Schemas
