/*
 * Checks that the three raw values survive a round trip and that near misses in case, spacing or
 * spelling are refused.
 */
#include "sync/foundation/finder_push_mode.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

TEST(FinderPushMode, ParsesExactlyItsRawValues) {
  for (FinderPushMode mode : {FinderPushMode::off, FinderPushMode::probe, FinderPushMode::enabled}) {
    EXPECT_EQ(parseFinderPushMode(rawValue(mode)), mode);
  }
  EXPECT_EQ(rawValue(FinderPushMode::probe), "probe");
  for (std::string_view text : {"Off", "ENABLED", " probe", "probe ", "", "on", "enable"}) {
    EXPECT_EQ(parseFinderPushMode(text), std::nullopt) << '"' << text << '"';
  }
  // The explicit length 4 keeps the NUL in the view, so "off" plus NUL must not match.
  EXPECT_EQ(parseFinderPushMode(std::string_view("off\0", 4)), std::nullopt);
}

}  // namespace
}  // namespace vantrel
