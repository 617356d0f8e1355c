// The single-instance socket, as the running application receives it from
// any process of the user: bytes arriving in pieces, cut into frames and
// read as requests. The input's first byte gives the size of the pieces the
// rest arrives in.
//
// The receiver answers once with a reply frame of the three statuses and
// hands valid requests on, never throwing; a request it decodes is written
// by the sender's encoder into a frame that decodes to the same request.
#include <algorithm>
#include <string>
#include <variant>

#include "fuzz/fuzz_support.h"
#include "platform/instance/instance_protocol.h"
#include "platform/instance/request_receiver.h"

namespace instance = vantrel::instance;
using vantrel::fuzz::require;

namespace {

// The payload of the one frame in `frame`.
std::string payloadOf(const std::string& frame) {
  instance::FrameReader reader;
  reader.feed(frame);
  std::optional<std::string> payload = reader.next();
  require(payload.has_value() && reader.buffered() == 0, "an encoded frame holds exactly one payload");
  return *payload;
}

template <class Known>
void checkEncodes(const Known& request) {
  require(instance::decodeRequest(payloadOf(instance::encodeRequest(request))) == instance::Request(request),
          "a decoded request encodes to a frame that decodes the same");
}

void checkRequest(std::string_view payload) {
  instance::Request request;
  try {
    request = instance::decodeRequest(payload);
  } catch (const instance::ProtocolError&) {
    return;
  }
  if (const auto* open = std::get_if<instance::OpenURLs>(&request)) checkEncodes(*open);
  if (const auto* clipboard = std::get_if<instance::SetClipboardText>(&request)) checkEncodes(*clipboard);
  if (const auto* reopen = std::get_if<instance::Reopen>(&request)) checkEncodes(*reopen);
}

void checkReply(std::string_view payload) {
  try {
    const instance::ReplyStatus status = instance::decodeReply(payload);
    require(instance::decodeReply(payloadOf(instance::encodeReply(status))) == status,
            "a reply status encodes to a frame that decodes the same");
  } catch (const instance::ProtocolError&) {
  }
}

// Feeds `bytes` in pieces of `piece` bytes; the answer's reply when one came.
std::optional<std::string> receive(std::string_view bytes, std::size_t piece) {
  const instance::RequestHandlers handlers{
      .open = [](const std::vector<std::string>& urls) {
        require(!urls.empty() && urls.size() <= instance::kMaxURLs, "open is handed 1 to 4 URLs");
      },
      .setClipboardText = [](const std::string& text) { return text.size() % 2 == 0; },
      .reopen = [] {},
  };
  instance::RequestReceiver receiver(handlers);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (std::optional<instance::Answer> answer = receiver.receive(bytes.substr(at, piece))) {
      if (answer->afterReply) answer->afterReply();
      return answer->reply;
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::max<std::size_t>(1, data[0]);
  const std::string_view bytes = vantrel::fuzz::textOf(data + 1, size - 1);
  if (const std::optional<std::string> reply = receive(bytes, piece)) {
    instance::decodeReply(payloadOf(*reply));  // throws, ending the run, when it is not a reply
  }
  // The same bytes as one payload, for the decoders without the framing.
  checkRequest(bytes);
  checkReply(bytes);
  return 0;
}
