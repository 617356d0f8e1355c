/*
 * Converts between FinderPushMode and its configuration text; parsing compares the input with
 * rawValue of the three cases, so reading and writing cannot disagree on a spelling.
 */
#include "sync/foundation/finder_push_mode.h"

namespace vantrel {

std::optional<FinderPushMode> parseFinderPushMode(std::string_view text) noexcept {
  for (FinderPushMode mode : {FinderPushMode::off, FinderPushMode::probe, FinderPushMode::enabled}) {
    if (rawValue(mode) == text) return mode;
  }
  return std::nullopt;
}

std::string_view rawValue(FinderPushMode mode) noexcept {
  switch (mode) {
    case FinderPushMode::off: return "off";
    case FinderPushMode::probe: return "probe";
    case FinderPushMode::enabled: return "enabled";
  }
  return "off";
}

}  // namespace vantrel
