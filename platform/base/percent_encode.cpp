/*
 * Builds the encoded text byte by byte, so a multi-byte UTF-8 character becomes several escapes.
 */
#include "platform/base/percent_encode.h"

#include <cctype>

namespace vantrel {

std::string percentEncode(std::string_view text, bool keepSlashes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // A plain char may be negative, which std::isalnum does not accept and which would spoil the
    // table index.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keepSlashes && c == '/')) {
      encoded += c;
    } else {
      encoded += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return encoded;
}

}  // namespace vantrel
