/*
 * Applies Unicode rules to UTF-8 text by way of utf8proc. Functions that walk the text use stepAt,
 * which moves at least one byte at a time, so malformed input cannot stall a loop. Functions that
 * need a normal form go through nfc, which validates first and then calls mapped; equal, hash and
 * foldedForCollision fall back to the raw bytes when it yields nothing. No state is kept between
 * calls.
 */
#include "sync/foundation/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

namespace vantrel::text {

namespace {

// One step through UTF-8 text: the code point at the front and its length in
// bytes, or the code point -1 and the length 1 for a byte that does not start
// a valid sequence.
struct Step {
  utf8proc_int32_t point;
  std::size_t length;
};

Step stepAt(std::string_view text, std::size_t position) {
  utf8proc_int32_t point = -1;
  // The remaining length is passed explicitly because a string_view need not end in a NUL.
  const utf8proc_ssize_t length =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + position),
                       static_cast<utf8proc_ssize_t>(text.size() - position), &point);
  if (length <= 0 || point < 0) return {-1, 1};
  return {point, static_cast<std::size_t>(length)};
}

// utf8proc_map of `text` with `options`; none when `text` is not valid UTF-8.
// Explicit length (not NUL-terminated) so embedded NULs survive.
std::optional<std::string> mapped(std::string_view text, int options) {
  utf8proc_uint8_t* result = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &result, static_cast<utf8proc_option_t>(options));
  // A negative length is an error code, and then there is no buffer to free.
  if (length < 0) return std::nullopt;
  // utf8proc allocates the result with malloc, so it must go back through std::free. The owner
  // takes it before the string is built, because that copy can throw.
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(result, &std::free);
  return std::string(reinterpret_cast<const char*>(result), static_cast<std::size_t>(length));
}

// Four bytes hold the longest UTF-8 form of a code point. The callers pass only decoded points or
// their upper-case mapping, never the -1 of a bad byte.
void appendUtf8(std::string& text, utf8proc_int32_t point) {
  utf8proc_uint8_t buffer[4];
  const utf8proc_ssize_t length = utf8proc_encode_char(point, buffer);
  text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

bool isSpaceOrLineBreak(utf8proc_int32_t point) {
  if (point < 0) return false;
  // These are control characters by general category, so the switch below would miss them.
  if ((point >= 0x09 && point <= 0x0D) || point == 0x85) return true;
  switch (utf8proc_category(point)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

// The start of the last code point of `text[0, end)`, stepping back over
// continuation bytes (at most three).
std::size_t lastPointStart(std::string_view text, std::size_t end) {
  // Needs end > 0, since end - 1 would wrap round at zero. For "a\xE2\x80\xA8" with end 4, start
  // moves from 3 to 2 to 1 and stops there, because E2 is not a continuation byte.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

bool isValidUtf8(std::string_view text) noexcept {
  for (std::size_t position = 0; position < text.size();) {
    const Step step = stepAt(text, position);
    if (step.point < 0) return false;
    position += step.length;
  }
  return true;
}

std::optional<std::string> nfc(std::string_view text) {
  if (!isValidUtf8(text)) return std::nullopt;
  return mapped(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

bool equal(std::string_view a, std::string_view b) {
  // Settles identical texts without allocating, and is the only way an invalid text can be equal
  // to anything, as nfc gives nothing for it.
  if (a == b) return true;
  const auto left = nfc(a);
  const auto right = nfc(b);
  return left && right && *left == *right;
}

std::size_t hash(std::string_view text) {
  const auto normal = nfc(text);
  return std::hash<std::string_view>{}(normal ? std::string_view(*normal) : text);
}

// Composing first brings both spellings of an accented letter to one form before folding:
// "CAFE\xCC\x81" and "Caf\xC3\xA9" both end as "caf\xC3\xA9".
std::string foldedForCollision(std::string_view name) {
  const auto composed = nfc(name);
  if (!composed) return std::string(name);
  // Folding a composed text and composing again: NFC, fold, NFC.
  const auto folded = mapped(*composed, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
  return folded ? *folded : *composed;
}

std::vector<std::string_view> graphemeClusters(std::string_view text) {
  std::vector<std::string_view> clusters;
  std::size_t start = 0;
  std::size_t position = 0;
  // -1 means there is no code point to join on to, as at the start and after a bad byte.
  utf8proc_int32_t previous = -1;
  // Context that utf8proc carries from one pair to the next, needed for sequences such as flags
  // made of two regional indicators. It must survive between steps.
  utf8proc_int32_t state = 0;
  while (position < text.size()) {
    const Step step = stepAt(text, position);
    // The sign tests come first so that utf8proc is never asked about -1. In "a\xFF\xCC\x81" the
    // bad byte breaks before itself and, as the previous point, also after itself, which gives
    // three clusters.
    const bool breaks = previous < 0 || step.point < 0 || utf8proc_grapheme_break_stateful(previous, step.point, &state);
    if (breaks && position > start) {
      clusters.push_back(text.substr(start, position - start));
      start = position;
    }
    if (step.point < 0) state = 0;
    previous = step.point;
    position += step.length;
  }
  // The last cluster has no break after it, so it is added here.
  if (position > start) clusters.push_back(text.substr(start, position - start));
  return clusters;
}

std::string_view trimmed(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    const Step step = stepAt(text, first);
    if (!isSpaceOrLineBreak(step.point)) break;
    first += step.length;
  }
  std::size_t end = text.size();
  while (end > first) {
    const std::size_t start = lastPointStart(text, end);
    const Step step = stepAt(text, start);
    // The decoded point must end exactly at end. In " \xA0 " the stray byte makes lastPointStart
    // step back to the leading space, whose length 1 does not reach end 2, so trimming stops.
    // Without this test end would drop below first and the length returned would wrap round.
    if (start + step.length != end || !isSpaceOrLineBreak(step.point)) break;
    end = start;
  }
  return text.substr(first, end - first);
}

std::string upperCased(std::string_view text) {
  // utf8proc_toupper maps one code point to one code point, so letters that grow to two or three
  // are looked up here first.
  static constexpr std::pair<utf8proc_int32_t, std::string_view> kExpanding[] = {
      {0x00DF, "SS"}, {0xFB00, "FF"}, {0xFB01, "FI"}, {0xFB02, "FL"}, {0xFB03, "FFI"},
      {0xFB04, "FFL"}, {0xFB05, "ST"}, {0xFB06, "ST"},
  };
  std::string result;
  result.reserve(text.size());
  for (std::size_t position = 0; position < text.size();) {
    const Step step = stepAt(text, position);
    if (step.point < 0) {
      result += text[position];
    } else if (const auto* expanding = std::find_if(std::begin(kExpanding), std::end(kExpanding),
                                                    [&](const auto& entry) { return entry.first == step.point; });
               expanding != std::end(kExpanding)) {
      result += expanding->second;
    } else {
      appendUtf8(result, utf8proc_toupper(step.point));
    }
    position += step.length;
  }
  return result;
}

}  // namespace vantrel::text
