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

// What decode does with the bits of a padded last group that belong to no
// byte: an encoder writes them as zero, and data values must be exactly
// what was written; a JSON Web Token's payload is read as its readers do,
// whatever those bits hold.
enum class UnusedBits { mustBeZero, ignored };

// The bytes of padded base64 `text`; none for anything else (a length that
// is not a multiple of four, a character outside the alphabet, padding
// anywhere but at the end, or, unless `unusedBits` says they are ignored,
// bits set in the last group that belong to no byte).
std::optional<Bytes> decode(std::string_view text, UnusedBits unusedBits = UnusedBits::mustBeZero);

}  // namespace vantrel::base64
