/*
 * Makes, reads and writes UUIDs as 16 bytes in text order, so byte 0 is the first two digits.
 * Parsing and formatting share one hyphen test, which keeps the layout read and the layout written
 * the same. Letter case is lost in parsing, so equality and the hash depend on the bytes alone.
 */
#include "platform/base/uuid.h"

#include <openssl/rand.h>

#include <string>

#include "platform/base/error.h"
#include "platform/base/hex.h"

namespace vantrel {

namespace {

// Offsets of the hyphens in the 36-character text form.
constexpr bool isHyphenAt(std::size_t index) {
  return index == 8 || index == 13 || index == 18 || index == 23;
}

std::string format(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The text's size is the position about to be written: after four bytes it is 8, so a hyphen
    // goes in and the next digit lands at 9.
    if (isHyphenAt(text.size())) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace

Uuid Uuid::random() {
  Uuid uuid;
  if (RAND_bytes(uuid.bytes_.data(), static_cast<int>(uuid.bytes_.size())) != 1) {
    throw Error(std::string(kUnknownErrorDomain), 0, "No random bytes are available.");
  }
  // Only the high digit is replaced: 0xAB becomes 0x4B.
  uuid.bytes_[6] = static_cast<std::uint8_t>((uuid.bytes_[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so 0xFF turns into 0xBF and the digit is 8, 9, a or b.
  uuid.bytes_[8] = static_cast<std::uint8_t>((uuid.bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (isHyphenAt(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hex::digitValue(text[i]);
    // Stays in range: with the length fixed at 36 and the hyphens skipped, the last pair starts at
    // 34. The 32 digits fill exactly 16 bytes.
    const int low = hex::digitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes_[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

std::string Uuid::wire() const { return format(bytes_, "0123456789abcdef"); }

std::string Uuid::upper() const { return format(bytes_, "0123456789ABCDEF"); }

}  // namespace vantrel

std::size_t std::hash<vantrel::Uuid>::operator()(const vantrel::Uuid& uuid) const noexcept {
  // The bytes are uniformly random for v4 values; fold them.
  std::size_t value = 0;
  for (const auto byte : uuid.bytes()) value = value * 131 + byte;
  return value;
}
