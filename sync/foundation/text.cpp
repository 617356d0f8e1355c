#include "sync/foundation/text.h"

#include <utf8proc.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace vantrel::text {

bool isValidUtf8(std::string_view text) noexcept {
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(text.size());
  while (remaining > 0) {
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &codepoint);
    if (length <= 0 || codepoint < 0) return false;
    bytes += length;
    remaining -= length;
  }
  return true;
}

std::optional<std::string> nfc(std::string_view text) {
  if (!isValidUtf8(text)) return std::nullopt;
  utf8proc_uint8_t* composed = nullptr;
  // Explicit length (not NUL-terminated) so embedded NULs survive.
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
      &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return std::nullopt;
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(composed, &std::free);
  return std::string(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(length));
}

bool equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto left = nfc(a);
  const auto right = nfc(b);
  return left && right && *left == *right;
}

std::size_t hash(std::string_view text) {
  const auto normal = nfc(text);
  return std::hash<std::string_view>{}(normal ? std::string_view(*normal) : text);
}

}  // namespace vantrel::text
