/*
 * Feeds link texts through Url::parse and then FinderRevealLink::parse, with one table of accepted
 * spellings and one of refused ones. Accepted links must yield lower-case ids whatever the input's
 * case; each refused row departs from a good link in form, so it points at the rule that turned it
 * down.
 */
#include "sync/account/finder_reveal_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantrel {
namespace {

constexpr const char* kW = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kI = "2c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kWUpper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kIUpper = "2C1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// Gives none both when the text is no URL and when the URL is no reveal link, so a refused row may
// fail at either stage.
std::optional<FinderRevealLink> parse(const std::string& text) {
  const std::optional<Url> url = Url::parse(text);
  return url ? FinderRevealLink::parse(*url) : std::nullopt;
}

TEST(FinderRevealLink, AcceptsTheLinkInAnyLetterCaseOfSchemeAndIds) {
  const std::string path = std::string("/") + kW + "/" + kI;
  const std::string upperPath = std::string("/") + kWUpper + "/" + kIUpper;
  // The last text mixes an upper-case workspace with a lower-case item, so each id is shown to be
  // lowered by itself.
  for (const std::string& text : {"vantrel-staging://reveal" + path, "vantrel-staging://reveal" + upperPath,
                                 "VANTREL-Staging://reveal" + path,
                                 std::string("vantrel-staging://reveal/") + kWUpper + "/" + kI}) {
    SCOPED_TRACE(text);
    const auto link = parse(text);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->workspaceID(), kW);
    EXPECT_EQ(link->itemID(), kI);
  }
  // Links compare by their lowered ids; the spelling they came from is not kept.
  EXPECT_EQ(parse("vantrel-staging://reveal" + path), parse("vantrel-staging://reveal" + upperPath));
  EXPECT_EQ(FinderRevealLink::scheme, "vantrel-staging");
}

TEST(FinderRevealLink, RefusesEveryOtherForm) {
  const std::string w = kW;
  const std::string i = kI;
  const std::string base = "vantrel-staging://reveal/" + w + "/" + i;
  const char* noHyphens = "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d";
  // Several rows aim at one check. A trailing slash splits the path into four pieces instead of
  // three, and the id without hyphens has 32 characters instead of 36. The "%30" row is cut to
  // exactly 36 raw characters, so the length check lets it through and the UUID parsing has to
  // refuse it. The empty query, fragment, port and user rows count as present although they hold
  // nothing.
  const struct {
    const char* what;
    std::string text;
  } rows[] = {
      {"upper-case host", "vantrel-staging://Reveal/" + w + "/" + i},
      {"another host", "vantrel-staging://open/" + w + "/" + i},
      {"another scheme", "vantrel://reveal/" + w + "/" + i},
      {"https", "https://reveal/" + w + "/" + i},
      {"trailing slash", base + "/"},
      {"doubled slash", "vantrel-staging://reveal//" + w + "/" + i},
      {"third piece", base + "/" + i},
      {"one piece", "vantrel-staging://reveal/" + w},
      {"no hyphens", "vantrel-staging://reveal/" + std::string(noHyphens) + "/" + i},
      {"braces", "vantrel-staging://reveal/{" + w + "}/" + i},
      {"escaped hyphen", "vantrel-staging://reveal/0a1b2c3d%2D4e5f-4a6b-8c7d-9e0f1a2b3c4d/" + i},
      {"escaped digit of the right length", "vantrel-staging://reveal/%30a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c/" + i},
      {"not hexadecimal", "vantrel-staging://reveal/" + w + "/2c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g"},
      {"query", base + "?x=1"},
      {"empty query", base + "?"},
      {"fragment", base + "#x"},
      {"empty fragment", base + "#"},
      {"port", "vantrel-staging://reveal:80/" + w + "/" + i},
      {"empty port", "vantrel-staging://reveal:/" + w + "/" + i},
      {"user", "vantrel-staging://user@reveal/" + w + "/" + i},
      {"empty user", "vantrel-staging://@reveal/" + w + "/" + i},
      {"user and password", "vantrel-staging://u:p@reveal/" + w + "/" + i},
      {"no host", "vantrel-staging:/reveal/" + w + "/" + i},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(parse(row.text), std::nullopt) << row.text;
  }
}

}  // namespace
}  // namespace vantrel
