// The runtime's error wrapper: every error raised while one operation is
// sent, whatever raised it, reaches the caller inside exactly one ClientError.
//
// A ClientError is never wrapped in another, so one level of unwrapping
// (underlying()) always reaches the error that caused the failure.
#pragma once

#include <any>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "sync/client/http_message.h"

namespace vantrel::http {

inline constexpr std::string_view kClientErrorDomain = "VantrelHTTP.ClientError";

class ClientError : public Error {
 public:
  // Where the call failed.
  enum class Stage {
    serializer,    // rendering the request from the input
    middleware,    // a middleware (or a token source it asked)
    transport,     // putting the request on the wire and reading the reply
    deserializer,  // turning the reply into the output
  };

  // `request`, when given, is stored with the value of every "Authorization"
  // field replaced by "<redacted>": a ClientError may be described, logged
  // or kept, and must never carry a credential.
  ClientError(std::string operationId, Stage stage, std::any input, std::optional<Request> request,
              std::optional<Response> response, std::exception_ptr underlying);

  const std::string& operationId() const noexcept { return operationId_; }
  Stage stage() const noexcept { return stage_; }
  // The operation's input, as given to the runtime client.
  const std::any& input() const noexcept { return input_; }
  // The request as the serializer rendered it, if it got that far.
  const std::optional<Request>& request() const noexcept { return request_; }
  // The reply head the middlewares returned, if any.
  const std::optional<Response>& response() const noexcept { return response_; }

  static std::string_view stageDescription(Stage stage);

 private:
  std::string operationId_;
  Stage stage_;
  std::any input_;
  std::optional<Request> request_;
  std::optional<Response> response_;
};

// `request` with the value of every "Authorization" field replaced.
Request redacted(Request request);

}  // namespace vantrel::http
