// Base64 text of bytes (RFC 4648, the standard alphabet with "=" padding):
// how data values are written inside JSON records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace vantrel::base64 {

// Four characters per three bytes, the last group padded with "=".
std::string encode(std::span<const std::uint8_t> bytes);

// The bytes of padded base64 `text`; none for anything else (a length that
// is not a multiple of four, a character outside the alphabet, padding
// anywhere but at the end, or bits left over in the last group).
std::optional<Bytes> decode(std::string_view text);

}  // namespace vantrel::base64
