// Hexadecimal text of bytes: the one encoder and decoder of base-16 digits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace vantrel::hex {

// The value (0-15) of one hexadecimal digit in either case, or -1 for any
// other character.
constexpr int digitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case digits per byte ("%02x" each), most significant first.
std::string lower(std::span<const std::uint8_t> bytes);
// Two upper-case digits per byte ("%02X" each).
std::string upper(std::span<const std::uint8_t> bytes);

// The bytes written as `text`: an even number of digits in either case.
// Nothing for an odd length or any other character.
std::optional<Bytes> decode(std::string_view text);

}  // namespace vantrel::hex
