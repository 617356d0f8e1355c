// Test support: an in-memory Transport for the layers above the wire.
//
// It records every request it is given and answers from a script: queued
// replies or errors in FIFO order, then a handler, if one is set. A request
// nothing answers fails with std::logic_error, so a test notices an
// unexpected extra send. Thread-safe. Header-only; used by tests only.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/clock.h"
#include "sync/client/transport.h"
#include "sync/client/url_rendering.h"

namespace vantrel::http {

class FakeTransport final : public Transport {
 public:
  // One request as the transport received it.
  struct Sent {
    Request request;
    Body body;
    std::string baseURL;
    std::string operationId;
    std::string url;  // joinURL(baseURL, request.pathAndQuery)
  };

  using Handler = std::function<Reply(const Sent& sent, std::stop_token stop)>;

  void enqueue(Reply reply) { push(std::move(reply)); }

  // A reply with `status`, `headers` and, when given, a body (an empty text
  // gives no body, as the real transport reports it).
  void enqueue(int status, HeaderFields headers = {}, std::optional<std::string> body = {}) {
    Body replyBody = body && !body->empty() ? makeBody(std::move(*body)) : nullptr;
    push(Reply{Response{status, std::move(headers)}, std::move(replyBody)});
  }

  // The next send throws `error` (a URLError, say).
  template <class E>
  void enqueueError(E error) {
    push(std::make_exception_ptr(std::move(error)));
  }

  void setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // Every request received so far, in order.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // Throws CancellationError when `stop` is already requested (nothing is
  // recorded then); else records the request and answers it.
  Reply send(const Request& request, const Body& body, const std::string& baseURL,
             std::string_view operationId, std::stop_token stop) const override {
    throwIfCancelled(stop);
    Sent sent{request, body, baseURL, std::string(operationId), joinURL(baseURL, request.pathAndQuery)};
    Handler handler;
    std::optional<Step> step;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(sent);
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      } else {
        handler = handler_;
      }
    }
    if (step) {
      if (auto* error = std::get_if<std::exception_ptr>(&*step)) std::rethrow_exception(*error);
      return std::get<Reply>(std::move(*step));
    }
    if (handler) return handler(sent, stop);
    throw std::logic_error("FakeTransport: no reply scripted for " + request.pathAndQuery);
  }

 private:
  using Step = std::variant<Reply, std::exception_ptr>;

  void push(Step step) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(step));
  }

  mutable std::mutex mutex_;
  mutable std::deque<Step> script_;  // answers not yet given
  mutable std::vector<Sent> sent_;   // every request received
  Handler handler_;                  // answers once the script is used up
};

}  // namespace vantrel::http
