/*
 * Converts bytes to padded base64 text and back through a 24-bit group: three bytes on one side,
 * four 6-bit digits on the other. kAlphabet and digitOf hold the two directions of one mapping, so
 * they must change together. decode gives the whole result or none, not the part read before an
 * error.
 */
#include "platform/base/base64.h"

#include <algorithm>

namespace vantrel::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digitOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    // Absent bytes count as zero: "f" (0x66) makes 0x660000, whose digits 25 and 32 give "Zg"
    // before the padding.
    for (std::size_t i = 0; i < 3; ++i) group = (group << 8) | (i < count ? bytes[at + i] : 0);
    for (std::size_t i = 0; i < 4; ++i) {
      text += i <= count ? kAlphabet[(group >> (18 - 6 * i)) & 63] : '=';
    }
  }
  return text;
}

std::optional<Bytes> decode(std::string_view text, UnusedBits unusedBits) {
  const bool strict = unusedBits == UnusedBits::mustBeZero;
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    // Outside the last group "=" reaches digitOf and is refused. "Zm=v" counts one padding, yet
    // its "=" is still read as a digit.
    const std::size_t padding = last ? (text[at + 3] == '=') + (text[at + 2] == '=') : 0;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = i < 4 - padding ? digitOf(text[at + i]) : 0;
      if (digit < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(digit);
    }
    // "Zm9=" gives 0x666f40: the low byte is not output, so its 0x40 would be lost silently.
    if (strict && padding == 1 && (group & 0xff) != 0) return std::nullopt;
    if (strict && padding == 2 && (group & 0xffff) != 0) return std::nullopt;
    for (std::size_t i = 0; i < 3 - padding; ++i) bytes.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * i)));
  }
  return bytes;
}

}  // namespace vantrel::base64
