// FinderPushMode: how far the programs rely on File Provider pushes.
#pragma once

#include <optional>
#include <string_view>

namespace vantrel {

// Cases in their fixed order; the raw values are the configuration texts.
enum class FinderPushMode {
  off,      // "off": no push registration
  probe,    // "probe": register for pushes but keep polling
  enabled,  // "enabled": rely on pushes and stop polling when an environment is signed
};

// The case whose raw value is exactly `text` (case-sensitive, no trimming);
// none for any other text.
std::optional<FinderPushMode> parseFinderPushMode(std::string_view text) noexcept;

// "off", "probe" or "enabled".
std::string_view rawValue(FinderPushMode mode) noexcept;

}  // namespace vantrel
