/*
 * Builds the reply errors, each passing the shared domain, its class's own code and a message to
 * the Error base.
 */
#include "sync/client/reply_errors.h"

#include <utility>

namespace vantrel::http {

// The base is initialised before the members, so the message reads expectedCase before it is moved
// from.
UnexpectedStatusError::UnexpectedStatusError(std::string expectedCase, std::any output)
    : Error(std::string(kRuntimeErrorDomain), kCode,
            "Unexpected response, expected case: " + expectedCase),
      expectedCase_(std::move(expectedCase)),
      output_(std::move(output)) {}

UnexpectedContentTypeError::UnexpectedContentTypeError(std::string received)
    : Error(std::string(kRuntimeErrorDomain), kCode,
            "Unexpected content type, received: " + received),
      received_(std::move(received)) {}

MissingBodyError::MissingBodyError()
    : Error(std::string(kRuntimeErrorDomain), kCode, "Missing required reply body.") {}

}  // namespace vantrel::http
