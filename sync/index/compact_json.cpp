/*
 * Appends JSON strings and integers to the end of an output string. The string writer scans its
 * text once, lets bytes that need no escape gather into a run, and copies the run when an escape
 * or the end is reached. Non-ASCII bytes are checked as whole UTF-8 sequences on the way, and a
 * bad one ends the scan with the output half written, so the caller must discard it.
 */
#include "sync/index/compact_json.h"

#include <charconv>

namespace vantrel::index_rules::compact_json_detail {

namespace {

// The length of the well-formed UTF-8 sequence that starts text[at] (a byte
// of 0x80 or above), or 0 when it is not one: no overlong forms, no
// surrogates, nothing above U+10FFFF.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  // These bounds apply to the second byte only. For example, E0 80 80 would spell U+0000 in three
  // bytes, so E0 needs A0 or more, and ED A0 80 would be the surrogate U+D800, so ED stops at 9F.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below: a three-byte lead at index 4 of a 6-byte text needs 7 bytes
  // and is refused here.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

void appendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

bool appendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const std::size_t length = sequenceLength(text, at);
      if (length == 0) return false;
      at += length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++at;
      continue;
    }
    // For a"b this copies a, the escape follows, and plain moves to 2, so b goes out with the
    // final append.
    out.append(text, plain, at - plain);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      appendControl(out, c);
    }
    plain = ++at;
  }
  out.append(text, plain, text.size() - plain);
  out += '"';
  return true;
}

void appendInteger(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace vantrel::index_rules::compact_json_detail
