// The running application's handling of one connection of the
// single-instance socket (see instance_protocol.h), apart from its transport:
// the application's server feeds it the bytes it reads and writes back the
// reply it gets, so every server answers alike.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/instance/instance_protocol.h"

namespace vantrel::instance {

// What the application does with each kind of request. A kind whose handler
// is empty is answered "unsupported", like a kind this version does not know.
// Handlers run on the thread that calls RequestReceiver::receive and must not
// log what they are handed.
struct RequestHandlers {
  // Opens the URLs, in order. Runs after the reply "accepted" was written,
  // so the sender is not kept waiting while the application acts.
  std::function<void(const std::vector<std::string>& urls)> open;
  // Puts `text` on the clipboard; false when the clipboard could not be set.
  // Runs before the reply, which says whether it worked: "accepted" for
  // true, "refused" for false or a thrown exception.
  std::function<bool(const std::string& text)> setClipboardText;
  // Brings the application's way in to the front. Runs after the reply
  // "accepted" was written. Optional: without it the request is
  // "unsupported".
  std::function<void()> reopen{};
  // Hands on the activation token an "open" or "reopen" request carried,
  // just before that request's handler runs. Optional: without it a token
  // is dropped.
  std::function<void(const std::string& token)> activate{};
};

// The answer to one request.
struct Answer {
  std::string reply;                 // the reply frame to write
  std::function<void()> afterReply;  // to run once it is written; may be empty
};

// Reads one request from the bytes of a connection and answers it.
//
// Not thread-safe; one per connection. `handlers` is borrowed and must
// outlive the receiver and the Answer's afterReply.
class RequestReceiver {
 public:
  explicit RequestReceiver(const RequestHandlers& handlers) : handlers_(handlers) {}

  // Takes the next bytes of the connection. Once a whole request arrived, or
  // the bytes broke the framing, returns the answer; the connection is then
  // to be closed after writing it. None while the request is incomplete.
  // Throws nothing of its own (a handler's exception is a refusal).
  std::optional<Answer> receive(std::string_view bytes);

 private:
  Answer answer(const Request& request) const;

  const RequestHandlers& handlers_;
  FrameReader reader_;
};

}  // namespace vantrel::instance
