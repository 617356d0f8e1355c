/*
 * Checks hex text in both directions and, through it, SHA-256 digests against known values.
 */
#include "platform/base/hex.h"

#include <gtest/gtest.h>

#include "platform/base/sha256.h"

namespace vantrel {
namespace {

TEST(HexTest, EncodesAndDecodesInBothCases) {
  // The bytes cover a leading zero digit, both halves set and the largest value.
  const Bytes bytes{0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(hex::lower(bytes), "000fa5ff");
  EXPECT_EQ(hex::upper(bytes), "000FA5FF");
  EXPECT_EQ(hex::decode("000fa5ff"), bytes);
  EXPECT_EQ(hex::decode("000FA5Ff"), bytes);
  EXPECT_EQ(hex::decode(""), Bytes{});
  // Odd lengths, a non-digit in either position, a sign, a space and a bare prefix are all
  // refused.
  for (const char* refused : {"0", "abc", "0g", "-1", " 0", "0x"}) {
    EXPECT_FALSE(hex::decode(refused)) << refused;
  }
}

TEST(Sha256Test, StreamedAndOneShotDigestsMatchTheKnownVectors) {
  EXPECT_EQ(Sha256::hexOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 streamed;
  streamed.update("a");
  // An empty update must leave the digest unchanged.
  streamed.update("");
  streamed.update("bc");
  const Bytes digest = streamed.finish();
  ASSERT_EQ(digest.size(), Sha256::kSize);
  EXPECT_EQ(hex::lower(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256::of("abc"), digest);
}

}  // namespace
}  // namespace vantrel
