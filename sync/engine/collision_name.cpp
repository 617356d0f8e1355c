#include "sync/engine/collision_name.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace vantrel {

namespace {

// utf8proc_map with `options`, or none when `text` is not valid UTF-8.
std::optional<std::string> mapped(std::string_view text, int options) {
  utf8proc_uint8_t* result = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &result, static_cast<utf8proc_option_t>(options));
  if (length < 0) return std::nullopt;
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(result, &std::free);
  return std::string(reinterpret_cast<const char*>(result), static_cast<std::size_t>(length));
}

}  // namespace

std::string foldedForCollision(std::string_view name) {
  const auto composed = mapped(name, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
  if (!composed) return std::string(name);
  // Folding a composed text and composing again: NFC, fold, NFC.
  const auto folded = mapped(*composed, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
  return folded ? *folded : *composed;
}

}  // namespace vantrel
