/*
 * Turns requests and replies into length-prefixed JSON frames and back. Encoders and decoders run
 * the same check functions, so a sender and a receiver apply one set of rules. Received bytes go
 * through FrameReader::feed and next, and the payload that comes out, without its header, goes to
 * decodeRequest or decodeReply. Broken rules end in a ProtocolError with a fixed text.
 */
#include "platform/instance/instance_protocol.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace vantrel::instance {

namespace {

std::string frame(const std::string& payload) {
  if (payload.size() > kMaxPayloadBytes) throw ProtocolError("The message is too long.");
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string bytes;
  bytes.reserve(kFrameHeaderBytes + payload.size());
  // Writes the most significant byte first whatever the host's byte order: a payload of 300 bytes
  // (0x12c) gets the header 00 00 01 2c.
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((length >> shift) & 0xff));
  return bytes + payload;
}

bool isControl(char c) {
  // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control below
  // 0x20 without this cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

void checkActivationToken(const std::optional<std::string>& token) {
  if (token && !isValidActivationToken(*token)) {
    throw ProtocolError("An activation token is empty, too long or holds other than printable ASCII.");
  }
}

void checkOpen(const OpenURLs& request) {
  if (request.urls.empty() || request.urls.size() > kMaxURLs) {
    throw ProtocolError("An open request holds 1 to 4 URLs.");
  }
  for (const std::string& url : request.urls) {
    if (url.empty() || url.size() > kMaxURLBytes || std::ranges::any_of(url, isControl)) {
      throw ProtocolError("A URL of an open request is empty, too long or holds control characters.");
    }
  }
  checkActivationToken(request.activationToken);
}

// C0 controls and DEL are single bytes; the C1 controls U+0080 to U+009F
// are 0xC2 followed by 0x80 to 0x9F in UTF-8.
bool holdsControlOtherThanLineFeedOrTab(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\t') continue;
    if (isControl(c)) return true;
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (static_cast<unsigned char>(c) == 0xc2 && next >= 0x80 && next <= 0x9f) return true;
  }
  return false;
}

void checkClipboardText(const SetClipboardText& request) {
  if (request.text.empty() || request.text.size() > kMaxClipboardTextBytes ||
      holdsControlOtherThanLineFeedOrTab(request.text)) {
    throw ProtocolError("A clipboard text is empty, too long or holds control characters.");
  }
}

nlohmann::json parseObject(std::string_view payload) {
  // With false as the third argument, parse returns a discarded value instead of throwing. That
  // value is not an object, so broken JSON and other JSON types end in the same error.
  nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
  if (!value.is_object()) throw ProtocolError("The message is not a JSON object.");
  return value;
}

std::string dump(const nlohmann::json& value) {
  try {
    // dump throws on a string that is not valid UTF-8, which the length and control checks let
    // through. Converting the exception keeps ProtocolError the one type that callers handle.
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    throw ProtocolError("The message is not valid UTF-8.");
  }
}

// The optional "activationToken" member of `object`, which then has
// `members` + 1 members; throws when there are others.
std::optional<std::string> activationTokenOf(const nlohmann::json& object, std::size_t members) {
  const auto token = object.find("activationToken");
  if (token == object.end()) {
    if (object.size() != members) throw ProtocolError("The request has members its kind does not know.");
    return std::nullopt;
  }
  // The exact count is what rules out unknown members. For reopen `members` is 1, so kind plus
  // token makes 2 and passes, and any further member makes 3 and is refused.
  if (object.size() != members + 1 || !token->is_string()) {
    throw ProtocolError("The request has members its kind does not know, or a token that is no string.");
  }
  std::optional<std::string> value = token->get<std::string>();
  checkActivationToken(value);
  return value;
}

nlohmann::json withActivationToken(nlohmann::json object, const std::optional<std::string>& token) {
  // Without a token the key is left out, not written as null, which activationTokenOf would refuse
  // as no string.
  if (token) object["activationToken"] = *token;
  return object;
}

OpenURLs decodeOpen(const nlohmann::json& object) {
  const auto urls = object.find("urls");
  if (urls == object.end() || !urls->is_array()) throw ProtocolError("An open request has a list of urls.");
  // The 2 stands for kind and urls. Both are known to be present here, kind from decodeRequest and
  // urls from the line above, so the count alone shows that nothing else is.
  OpenURLs request{.urls = {}, .activationToken = activationTokenOf(object, 2)};
  for (const auto& url : *urls) {
    if (!url.is_string()) throw ProtocolError("The URLs of an open request are strings.");
    request.urls.push_back(url.get<std::string>());
  }
  checkOpen(request);
  return request;
}

SetClipboardText decodeClipboardText(const nlohmann::json& object) {
  const auto text = object.find("text");
  if (object.size() != 2 || text == object.end() || !text->is_string()) {
    throw ProtocolError("A setClipboardText request has exactly the members kind and text, a string.");
  }
  SetClipboardText request{text->get<std::string>()};
  checkClipboardText(request);
  return request;
}

Reopen decodeReopen(const nlohmann::json& object) { return Reopen{activationTokenOf(object, 1)}; }

// The single table behind encodeReply and decodeReply; a new status needs a row here to be sent or
// understood.
constexpr std::pair<ReplyStatus, std::string_view> kReplyNames[] = {
    {ReplyStatus::accepted, "accepted"},
    {ReplyStatus::unsupported, "unsupported"},
    {ReplyStatus::refused, "refused"},
};

}  // namespace

bool isValidActivationToken(std::string_view token) {
  // Accepts 0x21 to 0x7e. Bytes of non-ASCII characters fail the first comparison where char is
  // signed and the second where it is unsigned.
  return !token.empty() && token.size() <= kMaxActivationTokenBytes &&
         std::ranges::all_of(token, [](char c) { return c > ' ' && c < 0x7f; });
}

ProtocolError::ProtocolError(std::string description)
    : Error(std::string(kProtocolErrorDomain), 1, std::move(description)) {}

std::string encodeRequest(const OpenURLs& request) {
  checkOpen(request);
  return frame(dump(withActivationToken({{"kind", "open"}, {"urls", request.urls}}, request.activationToken)));
}

std::string encodeRequest(const SetClipboardText& request) {
  checkClipboardText(request);
  return frame(dump(nlohmann::json{{"kind", "setClipboardText"}, {"text", request.text}}));
}

std::string encodeRequest(const Reopen& request) {
  checkActivationToken(request.activationToken);
  return frame(dump(withActivationToken({{"kind", "reopen"}}, request.activationToken)));
}

Request decodeRequest(std::string_view payload) {
  const nlohmann::json object = parseObject(payload);
  const auto kind = object.find("kind");
  if (kind == object.end() || !kind->is_string()) throw ProtocolError("The message has no kind.");
  if (*kind == "open") return decodeOpen(object);
  if (*kind == "setClipboardText") return decodeClipboardText(object);
  if (*kind == "reopen") return decodeReopen(object);
  // The other members of an unknown kind are not examined, so it is reported as unsupported and
  // not as malformed.
  return UnsupportedRequest{kind->get<std::string>()};
}

std::string encodeReply(ReplyStatus status) {
  for (const auto& [value, name] : kReplyNames) {
    if (value == status) return frame(dump(nlohmann::json{{"status", name}}));
  }
  throw ProtocolError("Unknown reply status.");
}

ReplyStatus decodeReply(std::string_view payload) {
  const nlohmann::json object = parseObject(payload);
  const auto status = object.find("status");
  if (object.size() == 1 && status != object.end() && status->is_string()) {
    for (const auto& [value, name] : kReplyNames) {
      if (*status == name) return value;
    }
  }
  throw ProtocolError("The reply is not one of the known replies.");
}

void FrameReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  checkHeader();
}

std::optional<std::string> FrameReader::next() {
  const auto length = announcedLength();
  // A length of 0 is a complete frame once its header is there, and yields an empty payload, not
  // none.
  if (!length || buffer_.size() < kFrameHeaderBytes + *length) return std::nullopt;
  std::string payload = buffer_.substr(kFrameHeaderBytes, *length);
  buffer_.erase(0, kFrameHeaderBytes + *length);
  // Removing a frame brings the following header to the front, where it is checked for the first
  // time; feed looks at the front header alone.
  checkHeader();
  return payload;
}

std::optional<std::size_t> FrameReader::announcedLength() const {
  if (buffer_.size() < kFrameHeaderBytes) return std::nullopt;
  std::size_t length = 0;
  // The cast stops bytes from 0x80 up from being sign-extended over the higher bits. The header 00
  // 01 80 00 gives 0x18000, or 98304, exactly the largest length allowed.
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
  return length;
}

void FrameReader::checkHeader() const {
  // Fewer than four buffered bytes count as 0 and pass; the check takes effect when the header is
  // complete.
  if (announcedLength().value_or(0) > kMaxPayloadBytes) throw ProtocolError("The message is too long.");
}

}  // namespace vantrel::instance
