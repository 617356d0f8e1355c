/*
 * Builds a failed call's error from its parts: the code, the message and the request that is kept.
 * The base Error is built before the members, so describe() reads operationId and underlying while
 * they are intact, and the moves come afterwards. The kept request goes through redacted() on its
 * way into the member.
 */
#include "sync/client/client_error.h"

#include <utility>

namespace vantrel::http {

namespace {

std::string describe(const std::string& operationId, ClientError::Stage stage,
                     const std::exception_ptr& underlying) {
  return "Client error - operationId: " + operationId +
         ", stage: " + std::string(ClientError::stageDescription(stage)) +
         ", underlying error: " + describeError(underlying).description;
}

}  // namespace

Request redacted(Request request) {
  // The check matters because set() also adds a field that is absent: without it, a request that
  // had no credential would seem to have had one.
  if (request.headers.contains("Authorization")) request.headers.set("Authorization", "<redacted>");
  return request;
}

std::string_view ClientError::stageDescription(Stage stage) {
  switch (stage) {
    case Stage::serializer: return "serializing the request";
    case Stage::middleware: return "in a middleware";
    case Stage::transport: return "in the transport";
    case Stage::deserializer: return "deserializing the reply";
  }
  return "unknown";
}

// The code is the stage's position plus one, so serializer gives 1 and deserializer gives 4.
// Reordering the enumerators therefore changes the codes callers see.
ClientError::ClientError(std::string operationId, Stage stage, std::any input,
                         std::optional<Request> request, std::optional<Response> response,
                         std::exception_ptr underlying)
    : Error(std::string(kClientErrorDomain), static_cast<std::int64_t>(stage) + 1,
            describe(operationId, stage, underlying), {}, underlying),
      operationId_(std::move(operationId)),
      stage_(stage),
      input_(std::move(input)),
      request_(request ? std::optional<Request>(redacted(std::move(*request))) : std::nullopt),
      response_(std::move(response)) {}

}  // namespace vantrel::http
