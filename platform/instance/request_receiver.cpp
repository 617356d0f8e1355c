/*
 * Turns the bytes of one connection into a reply and, for some requests, work to do afterwards.
 * Bytes collect in the frame reader until a payload is complete; it is then decoded and matched to
 * a handler by its kind. Open and reopen requests are accepted before their handler has run,
 * whereas the clipboard handler runs at once because its result decides the reply.
 */
#include "platform/instance/request_receiver.h"

#include <exception>
#include <utility>
#include <variant>

namespace vantrel::instance {

namespace {

Answer replyOnly(ReplyStatus status) { return Answer{encodeReply(status), {}}; }

}  // namespace

std::optional<Answer> RequestReceiver::receive(std::string_view bytes) {
  std::optional<std::string> payload;
  try {
    reader_.feed(bytes);
    payload = reader_.next();
    if (!payload) return std::nullopt;
    return answer(decodeRequest(*payload));
  } catch (const ProtocolError&) {
    return replyOnly(ReplyStatus::refused);
  }
}

Answer RequestReceiver::answer(const Request& request) const {
  // Runs `act` once the token, if any, was handed on.
  const auto accepted = [this](const std::optional<std::string>& token, std::function<void()> act) {
    // The token and the URLs are copied because the decoded request is gone once receive returns,
    // while the handlers are captured by reference and so must still exist when this runs.
    return Answer{encodeReply(ReplyStatus::accepted), [&activate = handlers_.activate, token, act = std::move(act)] {
                    if (token && activate) activate(*token);
                    act();
                  }};
  };
  if (const auto* open = std::get_if<OpenURLs>(&request); open && handlers_.open) {
    return accepted(open->activationToken, [&open = handlers_.open, urls = open->urls] { open(urls); });
  }
  if (const auto* again = std::get_if<Reopen>(&request); again && handlers_.reopen) {
    return accepted(again->activationToken, [&reopen = handlers_.reopen] { reopen(); });
  }
  if (const auto* clipboard = std::get_if<SetClipboardText>(&request); clipboard && handlers_.setClipboardText) {
    bool done = false;
    try {
      done = handlers_.setClipboardText(clipboard->text);
    } catch (const std::exception&) {
      done = false;
    }
    return replyOnly(done ? ReplyStatus::accepted : ReplyStatus::refused);
  }
  return replyOnly(ReplyStatus::unsupported);
}

}  // namespace vantrel::instance
