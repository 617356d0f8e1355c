#include "sync/foundation/text.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel::text {
namespace {

const std::string kComposed = "Caf\xC3\xA9";      // é as U+00E9
const std::string kDecomposed = "Cafe\xCC\x81";   // e + U+0301

TEST(Text, CanonicallyEquivalentTextsAreEqualAndHashAlike) {
  EXPECT_TRUE(equal(kComposed, kDecomposed));
  EXPECT_EQ(hash(kComposed), hash(kDecomposed));
  EXPECT_EQ(nfc(kDecomposed), kComposed);
  EXPECT_FALSE(equal("Cafe", kComposed));
}

TEST(Text, InvalidUtf8IsDetectedAndComparedByBytes) {
  const std::string invalid[] = {"\xC3", "\xED\xA0\x80" /* surrogate */, "\xC0\xAF" /* overlong */, "a\xFF"};
  for (const auto& text : invalid) {
    EXPECT_FALSE(isValidUtf8(text)) << text;
    EXPECT_EQ(nfc(text), std::nullopt);
    EXPECT_TRUE(equal(text, text));
  }
  EXPECT_TRUE(isValidUtf8(std::string("a\0b", 3)));
  EXPECT_EQ(nfc(std::string("a\0b", 3))->size(), 3u);
}

TEST(Text, CollisionFormIgnoresCaseAndCompositionOnly) {
  const struct {
    std::string a, b;
    bool collide;
  } cases[] = {
      {"Report.TXT", "report.txt", true},
      {kComposed, "CAFE\xCC\x81", true},                  // composition and case at once
      {"Stra\xC3\x9F" "e", "STRASSE", true},              // full folding: ß is "ss"
      {"\xEF\xAC\x81le", "FILE", true},                  // ligature fi folds to "fi"
      {"cafe", kComposed, false},                          // accents count
      {"\xEF\xBC\xA1", "A", false},                      // fullwidth A: widths count
      {"a\xFF", "A\xFF", false},                          // invalid UTF-8: bytes only
      {"a\xFF", "a\xFF", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foldedForCollision(c.a) == foldedForCollision(c.b), c.collide) << c.a << " / " << c.b;
  }
  EXPECT_EQ(foldedForCollision("a\xFF"), "a\xFF");
}

TEST(Text, GraphemeClustersKeepWhatAReaderCountsAsOneCharacter) {
  using Clusters = std::vector<std::string_view>;
  const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467";  // one ZWJ sequence
  const std::string flag = "\U0001F1EB\U0001F1F7";                          // regional indicators
  EXPECT_EQ(graphemeClusters(""), Clusters{});
  EXPECT_EQ(graphemeClusters(kDecomposed), (Clusters{"C", "a", "f", "e\xCC\x81"}));
  EXPECT_EQ(graphemeClusters(family + flag + "\r\n"), (Clusters{family, flag, "\r\n"}));
  // A stray byte is a cluster of its own and does not join its neighbours.
  EXPECT_EQ(graphemeClusters("a\xFF\xCC\x81"), (Clusters{"a", "\xFF", "\xCC\x81"}));
}

TEST(Text, TrimsSpacesAndLineBreaksOfEveryKindAtBothEndsOnly) {
  EXPECT_EQ(trimmed(" \t\u00A0Ada Lovelace\u3000\u2028\n\u0085"), "Ada Lovelace");
  EXPECT_EQ(trimmed(" \u2029 "), "");
  EXPECT_EQ(trimmed("\u200Bx\u200B"), "\u200Bx\u200B");  // a zero-width space is not white space
  EXPECT_EQ(trimmed(" \xA0 "), "\xA0");                    // a stray continuation byte stays
}

TEST(Text, UpperCasesAsInitialsAreWritten) {
  EXPECT_EQ(upperCased("\xC3\xA9lodie"), "\xC3\x89LODIE");
  EXPECT_EQ(upperCased("\xC3\x9F"), "SS");
  EXPECT_EQ(upperCased("\xEF\xAC\x83"), "FFI");
  EXPECT_EQ(upperCased("e\xCC\x81"), "E\xCC\x81");
  EXPECT_EQ(upperCased("a\xFF" "b"), "A\xFF" "B");
}

}  // namespace
}  // namespace vantrel::text
