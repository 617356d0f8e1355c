#include "platform/instance/request_receiver.h"

#include <exception>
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
  if (const auto* open = std::get_if<OpenURLs>(&request); open && handlers_.open) {
    return Answer{encodeReply(ReplyStatus::accepted), [&open = handlers_.open, urls = open->urls] { open(urls); }};
  }
  if (std::holds_alternative<Reopen>(request) && handlers_.reopen) {
    return Answer{encodeReply(ReplyStatus::accepted), [&reopen = handlers_.reopen] { reopen(); }};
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
