/*
 * Checks the text forms of Uuid in both directions. Fixed strings pin down exact bytes and text,
 * while random values, which cannot be predicted, are checked by their fixed positions, by round
 * trips and by their hashes.
 */
#include "platform/base/uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <unordered_set>

namespace vantrel {
namespace {

TEST(UuidTest, WireIsTheLowerCaseCanonicalForm) {
  // Repeated because a digit left random could be right by chance in a single draw: one time in 16
  // for the version, one in four for the variant.
  for (int i = 0; i < 50; ++i) {
    const Uuid uuid = Uuid::random();
    const std::string wire = uuid.wire();
    ASSERT_EQ(wire.size(), 36u);
    for (std::size_t at = 0; at < wire.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        EXPECT_EQ(wire[at], '-') << wire;
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(wire[at])) &&
                    !std::isupper(static_cast<unsigned char>(wire[at])))
            << wire;
      }
    }
    // Positions 14 and 19 are the high digits of bytes 6 and 8, the two bytes that random() partly
    // overwrites.
    EXPECT_EQ(wire[14], '4') << wire;                          // version 4
    EXPECT_NE(std::string("89ab").find(wire[19]), std::string::npos) << wire;  // variant
  }
}

TEST(UuidTest, ParsesEitherCaseAndWritesBothForms) {
  // The version digit here is 6: parse checks the layout and the digits, not the version.
  const auto lower = Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  const auto upper = Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(upper->wire(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(lower->upper(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(lower->bytes()[0], 0x0F);
  EXPECT_EQ(lower->bytes()[15], 0xF0);

  const Uuid random = Uuid::random();
  EXPECT_EQ(Uuid::parse(random.wire()), random);
  EXPECT_EQ(Uuid::parse(random.upper()), random);
}

TEST(UuidTest, RefusesOtherShapes) {
  // The last four strings are 36 characters long, so they pass the length test and reach the
  // hyphen and digit checks.
  for (const char* text : {
           "",
           "0f1e2d3c4b5a69788796a5b4c3d2e1f0",          // no hyphens
           "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",    // braces
           "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f",       // short
           "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00",     // long
           "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg",      // not hex
           "0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0",      // hyphen misplaced
           "0f1e2d3c-4b5a-6978-8796+a5b4c3d2e1f0",      // other separator
           "0f1e2d3c-4b5a-6978-8796- 5b4c3d2e1f0",
       }) {
    EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
  }
}

TEST(UuidTest, RandomValuesDifferAndHashConsistently) {
  std::unordered_set<Uuid> seen;
  // insert reports false for a value already in the set; among 122 random bits a chance repeat is
  // negligible.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(Uuid::random()).second);
  const Uuid one = Uuid::random();
  // Going through the upper-case text shows that equal values hash alike whatever text they came
  // from.
  EXPECT_EQ(std::hash<Uuid>{}(one), std::hash<Uuid>{}(*Uuid::parse(one.upper())));
}

}  // namespace
}  // namespace vantrel
