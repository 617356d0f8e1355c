// Percent-encoding of text for URIs (RFC 3986), the inverse of url.h's
// percentDecode.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// `text` with every byte outside RFC 3986's unreserved characters written as
// a percent escape; "/" is kept as it is when `keepSlashes`.
std::string percentEncode(std::string_view text, bool keepSlashes = false);

}  // namespace vantrel
