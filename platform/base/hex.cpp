/*
 * Both encoders share one loop and differ only in their digit table, while decoding reads pairs of
 * digits and gives up at the first bad one.
 */
#include "platform/base/hex.h"

namespace vantrel::hex {

namespace {

std::string encode(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High half first: 0xA5 gives digit 10, then digit 5, so "a5".
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

}  // namespace

std::string lower(std::span<const std::uint8_t> bytes) { return encode(bytes, "0123456789abcdef"); }

std::string upper(std::span<const std::uint8_t> bytes) { return encode(bytes, "0123456789ABCDEF"); }

std::optional<Bytes> decode(std::string_view text) {
  // An even length also keeps text[i + 1] in range below.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digitValue(text[i]);
    const int low = digitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace vantrel::hex
