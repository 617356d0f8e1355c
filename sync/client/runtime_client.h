// The runtime client: sends one operation's input through the serializer,
// the middlewares and the transport, and turns the reply into the output.
//
// Immutable once built; one value serves any number of concurrent calls.
#pragma once

#include <any>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sync/client/client_error.h"
#include "sync/client/http_message.h"
#include "sync/client/middleware.h"
#include "sync/client/transport.h"

namespace vantrel::http {

// What a serializer renders from an operation's input.
struct RenderedRequest {
  Request request;
  Body body;  // null: the request carries no body
};

class RuntimeClient {
 public:
  // Stores `serverURL` unchanged (no check, no normalisation). `transport`
  // must not be null.
  RuntimeClient(std::string serverURL, std::shared_ptr<const Transport> transport,
                Middlewares middlewares = {});

  const std::string& serverURL() const noexcept { return serverURL_; }
  const Transport& transport() const noexcept { return *transport_; }
  const Middlewares& middlewares() const noexcept { return middlewares_; }

  // One call of operation `operationId`:
  //   serialize(input) -> RenderedRequest;
  //   the request and body go through the middlewares in list order, then
  //   the transport, with the server URL as base URL;
  //   deserialize(const Response&, const Body&) -> the output, returned.
  // Every error raised on the way is thrown as a ClientError carrying the
  // operation id, the input, the stage, the rendered request and the reply
  // head as far as they exist, and the error as its underlying error. A
  // ClientError raised on the way is rethrown as it is, never wrapped again.
  template <class Input, class Serialize, class Deserialize>
  auto send(const Input& input, std::string_view operationId, Serialize&& serialize,
            Deserialize&& deserialize, std::stop_token stop) const
      -> std::invoke_result_t<Deserialize, const Response&, const Body&>;

 private:
  // What one call has got to, for the ClientError if it fails.
  struct Progress {
    ClientError::Stage stage = ClientError::Stage::serializer;
    std::optional<Request> request;
    std::optional<Response> response;
  };

  Reply sendRendered(const RenderedRequest& rendered, std::string_view operationId,
                     Progress& progress, std::stop_token stop) const;

  std::string serverURL_;
  std::shared_ptr<const Transport> transport_;
  Middlewares middlewares_;
};

template <class Input, class Serialize, class Deserialize>
auto RuntimeClient::send(const Input& input, std::string_view operationId, Serialize&& serialize,
                         Deserialize&& deserialize, std::stop_token stop) const
    -> std::invoke_result_t<Deserialize, const Response&, const Body&> {
  Progress progress;
  try {
    const RenderedRequest rendered = std::forward<Serialize>(serialize)(input);
    progress.request = rendered.request;
    const Reply reply = sendRendered(rendered, operationId, progress, stop);
    progress.response = reply.response;
    progress.stage = ClientError::Stage::deserializer;
    return std::forward<Deserialize>(deserialize)(reply.response, reply.body);
  } catch (const ClientError&) {
    throw;
  } catch (...) {
    throw ClientError(std::string(operationId), progress.stage, std::any(input),
                      std::move(progress.request), std::move(progress.response),
                      std::current_exception());
  }
}

}  // namespace vantrel::http
