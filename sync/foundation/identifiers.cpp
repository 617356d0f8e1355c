/*
 * Derives stored digests from lists of texts and checks proposed file names. stableIntent writes
 * the list as compact JSON by hand and hashes those bytes, so a change to an escape here changes
 * digests already stored. checkedName normalises first and then applies its limits to the result.
 */
#include "sync/foundation/identifiers.h"

#include "platform/base/error.h"
#include "platform/base/sha256.h"
#include "sync/foundation/text.h"

namespace vantrel {

namespace {

constexpr std::size_t kMaxNameBytes = 255;

constexpr char kHexDigits[] = "0123456789abcdef";

void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    // Unsigned, because a plain char may be signed: byte 0xC3 would then be negative, pass the
    // test below 0x20 and be escaped rather than copied.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
}

std::string compactJsonArray(const std::vector<std::string>& texts) {
  std::string json = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!text::isValidUtf8(texts[i])) {
      throw CocoaError(CocoaError::coderInvalidValue, "The text to encode is not valid UTF-8.");
    }
    if (i > 0) json += ',';
    json += '"';
    appendEscaped(json, texts[i]);
    json += '"';
  }
  return json + "]";
}

[[noreturn]] void refuseName() {
  throw CocoaError(CocoaError::fileWriteInvalidFileName, "The file name is invalid.");
}

}  // namespace

std::string stableIntent(const std::vector<std::string>& texts) {
  return Sha256::hexOf(compactJsonArray(texts));
}

std::string checkedName(std::string_view name) {
  // The limit applies after composition: 256 bytes ending in e plus a combining acute accent
  // become 255 and pass.
  std::optional<std::string> normal = text::nfc(name);
  if (!normal) refuseName();
  const std::string& form = *normal;
  if (form.empty() || form.size() > kMaxNameBytes || form == "." || form == ".." ||
      form.find('/') != std::string::npos || form.find('\0') != std::string::npos) {
    refuseName();
  }
  return std::move(*normal);
}

}  // namespace vantrel
