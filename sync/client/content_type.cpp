/*
 * Decides whether a reply may be read as JSON and hands out its body. A Content-Type value is cut
 * down to its type and subtype, and the verdict on those is turned into an exception for callers
 * that need one. The check leans towards accepting: only a well-formed type that is neither JSON
 * nor a wildcard is refused.
 */
#include "sync/client/content_type.h"

#include "sync/client/reply_errors.h"

namespace vantrel::http {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Both views point into the parsed header value, so that string must outlive the MediaType.
struct MediaType {
  std::string_view type;
  std::string_view subtype;
};

// The type and subtype of a Content-Type value; parameters are not looked at.
std::optional<MediaType> parseMediaType(std::string_view value) {
  // Without a ';' find gives npos and substr keeps the whole value. " Application/Json ;charset=x"
  // becomes "Application/Json".
  const std::string_view essence = trimmed(value.substr(0, value.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  MediaType media{essence.substr(0, slash), essence.substr(slash + 1)};
  if (!HeaderFields::isValidName(media.type) || !HeaderFields::isValidName(media.subtype)) {
    return std::nullopt;  // token rules are those of header names
  }
  return media;
}

}  // namespace

bool acceptsAsJSON(const std::optional<std::string>& contentType) {
  if (!contentType) return true;
  const auto media = parseMediaType(*contentType);
  if (!media) return true;
  if (media->subtype == "*") return true;  // "*/*" and "type/*"
  return equalsIgnoringCase(media->type, "application") && equalsIgnoringCase(media->subtype, "json");
}

void requireJSONContentType(const HeaderFields& replyHeaders) {
  const auto contentType = replyHeaders.get("Content-Type");
  // An absent type is accepted, so the optional holds a value whenever the throw is reached.
  if (!acceptsAsJSON(contentType)) throw UnexpectedContentTypeError(*contentType);
}

const std::string& requireBody(const Body& body) {
  if (!body) throw MissingBodyError();
  return *body;
}

}  // namespace vantrel::http
