/*
 * Rewrites text so that no control character or broken UTF-8 byte gets through as it is. The
 * public functions walk their input with printableSequence(), which gives the number of bytes that
 * form one printable character at the current place. A length above 0 is copied as one piece; at 0
 * each function applies its own rule: a replacement character, a shell escape, or a JSON escape,
 * with line feeds kept in JSON. No state outlives a call.
 */
#include "host/client/safe_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace vantrel::host {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` that
// encodes a character a terminal prints (not C0, DEL or C1); 0 otherwise.
std::size_t printableSequence(std::string_view text) {
  // Reads without a bounds check, so `text` must not be empty; the callers' loops ensure this by
  // calling only while i is below the size.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t first = byte(0);
  if (first < 0x20 || first == 0x7f) return 0;
  if (first < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII; that is why
  // the overlong check below needs no case for length 2.
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
    code = first & 0x1fu;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    code = first & 0x0fu;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    code = first & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: for C2 9B, 0x02 becomes 0x80 and then 0x9b, a C1
    // character, which is refused below.
    code = (code << 6) | (byte(i) & 0x3fu);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xd800 && code <= 0xdfff;
  const bool c1 = code >= 0x80 && code <= 0x9f;
  if (overlong || surrogate || c1 || code > 0x10ffff) return 0;
  return length;
}

// The tilde is missing here because it matters only at the start of a name, which
// quotedForTerminal() checks itself.
bool shellSpecial(char c) {
  return std::string_view(" !\"#$&'()*;<=>?[\\]^`{|}").find(c) != std::string_view::npos;
}

// Bytes with no letter escape get exactly three octal digits, so a digit that follows in the text
// is not read as part of the escape: 0x1b becomes \033.
void appendEscaped(std::string& out, std::uint8_t byte) {
  switch (byte) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\v': out += "\\v"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  out += '\\';
  out += static_cast<char>('0' + ((byte >> 6) & 7));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

}  // namespace

std::string replacingControlCharacters(std::string_view text, char replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = printableSequence(text.substr(i));
    if (length == 0) {
      out += replacement;
      // Steps one byte even inside a longer sequence. C2 9B thus gives two replacements: C2 as the
      // start of a C1 character, then 9B as a stray continuation byte.
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string quotedForTerminal(std::string_view text) {
  bool quote = !text.empty() && text[0] == '~';
  for (std::size_t i = 0; i < text.size() && !quote;) {
    const std::size_t length = printableSequence(text.substr(i));
    quote = length == 0 || shellSpecial(text[i]);
    // A length of 0 does not move i, but it has also set `quote`, which ends the loop.
    i += length;
  }
  if (!quote) return std::string(text);
  std::string out;
  bool inQuotes = false;  // inside '...'
  bool inEscapes = false;  // inside $'...'
  // At most one of the two flags is set at a time, and both kinds of quotes end with the same
  // character.
  const auto close = [&] {
    if (inQuotes || inEscapes) out += '\'';
    inQuotes = inEscapes = false;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = printableSequence(text.substr(i));
    if (length == 0) {
      // Neighbouring escaped bytes share one $'...': a tab and a carriage return give $'\t\r'.
      if (!inEscapes) {
        close();
        out += "$'";
        inEscapes = true;
      }
      appendEscaped(out, static_cast<std::uint8_t>(text[i]));
      ++i;
    } else if (text[i] == '\'') {
      // Nothing can escape a single quote inside '...', so it is written between two quoted parts:
      // it's becomes 'it'\''s'.
      close();
      out += "\\'";
      ++i;
    } else {
      if (!inQuotes) {
        close();
        out += '\'';
        inQuotes = true;
      }
      out.append(text.substr(i, length));
      i += length;
    }
  }
  close();
  return out;
}

std::string escapingJsonControls(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    const std::size_t length = printableSequence(json.substr(i));
    if (length > 0 || json[i] == '\n') {
      // A line feed has length 0 but is kept, so max() makes its step 1.
      out.append(json.substr(i, std::max<std::size_t>(length, 1)));
      i += std::max<std::size_t>(length, 1);
      continue;
    }
    const auto byte = static_cast<std::uint8_t>(json[i]);
    const auto next = i + 1 < json.size() ? static_cast<std::uint8_t>(json[i + 1]) : 0;
    if (byte == 0x7f || (byte == 0xc2 && next >= 0x80 && next <= 0x9f)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte == 0x7f ? 0x7fu : static_cast<unsigned>(next));
      out += escape;
      i += byte == 0x7f ? 1 : 2;
    } else {
      out += '?';  // none in a dump, which escapes C0 and replaces broken UTF-8
      ++i;
    }
  }
  return out;
}

}  // namespace vantrel::host
