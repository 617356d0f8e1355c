/*
 * Checks the client's parts once, at construction, and runs the middle of a call: middlewares,
 * then transport. The send template in the header owns a Progress for each call and passes it to
 * sendRendered; the wrapper around the transport writes the current stage there, and send reads it
 * when it has to build a ClientError.
 */
#include "sync/client/runtime_client.h"

#include <stdexcept>

namespace vantrel::http {

namespace {

// Passes requests on to the real transport and tells the runtime client
// whether the failure it is about to see came from the transport.
class StageTrackingTransport final : public Transport {
 public:
  StageTrackingTransport(const Transport& inner, ClientError::Stage& stage)
      : inner_(inner), stage_(stage) {}

  Reply send(const Request& request, const Body& body, const std::string& baseURL,
             std::string_view operationId, std::stop_token stop) const override {
    stage_ = ClientError::Stage::transport;
    Reply reply = inner_.send(request, body, baseURL, operationId, stop);
    // Reached only on a normal return. If the inner send throws, the stage stays at transport;
    // after a reply, a failing middleware is again reported as middleware.
    stage_ = ClientError::Stage::middleware;
    return reply;
  }

 private:
  const Transport& inner_;
  ClientError::Stage& stage_;  // the call's stage, owned by RuntimeClient::send
};

}  // namespace

RuntimeClient::RuntimeClient(std::string serverURL, std::shared_ptr<const Transport> transport,
                             Middlewares middlewares)
    : serverURL_(std::move(serverURL)),
      transport_(std::move(transport)),
      middlewares_(std::move(middlewares)) {
  // Tests the member, since the parameter has been moved from.
  if (!transport_) throw std::invalid_argument("RuntimeClient needs a transport");
  for (const auto& middleware : middlewares_) {
    if (!middleware) throw std::invalid_argument("RuntimeClient given a null middleware");
  }
}

Reply RuntimeClient::sendRendered(const RenderedRequest& rendered, std::string_view operationId,
                                  Progress& progress, std::stop_token stop) const {
  progress.stage = ClientError::Stage::middleware;
  // Lives on the stack and points at this call's progress, so concurrent calls share no stage.
  const StageTrackingTransport tracking(*transport_, progress.stage);
  return sendThrough(middlewares_, tracking, rendered.request, rendered.body, serverURL_,
                     operationId, stop);
}

}  // namespace vantrel::http
