#include "sync/foundation/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantrel::text
