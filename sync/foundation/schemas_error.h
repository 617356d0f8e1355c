// The service's error body and its documented error replies.
#pragma once

#include <string>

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

  codePayload code;
  std::string message;
};

}  // namespace vantrel::Components::Schemas
