// Which reply bodies the typed client reads as JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sync/client/header_fields.h"
#include "sync/client/http_message.h"

namespace vantrel::http {

// The Content-Type of every JSON request body.
inline constexpr std::string_view kJSONRequestContentType = "application/json; charset=utf-8";

// True when a reply whose Content-Type is `contentType` is read as JSON:
// - absent, or not of the form type "/" subtype (both HTTP tokens);
// - a wildcard: "*/*", or any type with the subtype "*";
// - "application/json", compared without regard to case, parameters ignored.
// Any other media type is refused.
bool acceptsAsJSON(const std::optional<std::string>& contentType);

// Throws UnexpectedContentTypeError unless acceptsAsJSON(the first
// Content-Type of `replyHeaders`).
void requireJSONContentType(const HeaderFields& replyHeaders);

// The body's bytes. Throws MissingBodyError when there is no body.
const std::string& requireBody(const Body& body);

}  // namespace vantrel::http
