/*
 * Checks both directions of the codec against fixed pairs, then the texts that decode refuses, and
 * last the one rule that UnusedBits::ignored relaxes.
 */
#include "platform/base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // The last pair is built with an explicit length because it holds a NUL, which would end a plain
  // literal.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="},
  };
  for (const auto& [plain, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64::encode(bytes(plain)), text);
    EXPECT_EQ(base64::decode(text), bytes(plain));
  }
}

TEST(Base64, RefusesWhatIsNotPaddedBase64) {
  // "Zh==" and "Zm9=" are well formed and fail only for their unused bits; the others break the
  // length, alphabet or padding rules.
  for (const std::string text : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zh==", "Zm9=", "Zm=v", "Zm9v\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64::decode(text), std::nullopt);
  }
}

TEST(Base64, IgnoresUnusedBitsOnlyWhenAsked) {
  // "Zh==" and "Zm9=": "f" and "fo" with a bit set that belongs to no byte.
  for (const auto& [text, plain] : {std::pair<std::string, std::string>{"Zh==", "f"}, {"Zm9=", "fo"}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64::decode(text), std::nullopt);
    // "h" is 33 where "g" is 32, so the extra bit falls below the first byte.
    EXPECT_EQ(base64::decode(text, base64::UnusedBits::ignored), bytes(plain));
  }
  // Everything else stays refused.
  for (const std::string text : {"Zg", "Z===", "Zm=v", "Zg==Zg=="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64::decode(text, base64::UnusedBits::ignored), std::nullopt);
  }
}

}  // namespace
}  // namespace vantrel
