/*
 * Checks the header list through its public calls: replacement in place, repeated fields, ordered
 * equality, and refusal of bad names and values. Each test builds its own lists, so no state
 * passes between them. Lookups vary the case of names on purpose.
 */
#include "sync/client/header_fields.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vantrel::http {
namespace {

TEST(HeaderFields, SetReplacesEveryFieldOfTheNameInPlaceWhateverItsCase) {
  HeaderFields fields{{"Accept", "a"}, {"authorization", "old"}, {"X-Other", "x"},
                      {"AUTHORIZATION", "older"}};
  fields.set("Authorization", "Bearer t");
  // Plain HeaderField equality is case-sensitive, so this also checks that set() stores the new
  // spelling. Index 1 is replaced, index 3 is dropped, and X-Other stays at index 2.
  const std::vector<HeaderField> expected{
      {"Accept", "a"}, {"Authorization", "Bearer t"}, {"X-Other", "x"}};
  EXPECT_EQ(fields.fields(), expected);

  fields.set("Vantrel-Share-Metadata", "1");
  EXPECT_EQ(fields.fields().back(), (HeaderField{"Vantrel-Share-Metadata", "1"}));
  EXPECT_EQ(fields.getAll("authorization"), std::vector<std::string>{"Bearer t"});
}

TEST(HeaderFields, AddKeepsRepeatedFieldsAndGetFindsTheFirstInAnyCase) {
  HeaderFields fields;
  fields.add("Set-Cookie", "a=1");
  fields.add("set-cookie", "b=2");
  EXPECT_EQ(fields.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(fields.getAll("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(fields.get("Cookie").has_value());

  fields.remove("SET-cookie");
  EXPECT_TRUE(fields.empty());
}

TEST(HeaderFields, EqualityIsOrderedWithNamesInAnyCase) {
  EXPECT_EQ((HeaderFields{{"Accept", "x"}, {"B", "y"}}), (HeaderFields{{"accept", "x"}, {"b", "y"}}));
  EXPECT_NE((HeaderFields{{"Accept", "x"}, {"B", "y"}}), (HeaderFields{{"B", "y"}, {"Accept", "x"}}));
  // Only names ignore case; the values "x" and "X" differ.
  EXPECT_NE((HeaderFields{{"Accept", "x"}}), (HeaderFields{{"Accept", "X"}}));
}

TEST(HeaderFields, RefusesWhatCouldAddAHeaderLineOfItsOwn) {
  HeaderFields fields;
  // The explicit length 3 keeps the NUL and the x after it; without it the string would end at
  // "t", a valid value.
  for (const std::string& value :
       std::vector<std::string>{"t\r\nX-Injected: 1", "t\nX", std::string("t\0x", 3)}) {
    EXPECT_THROW(fields.set("Authorization", value), std::invalid_argument);
    EXPECT_THROW(fields.add("Authorization", value), std::invalid_argument);
  }
  for (const std::string name : {"", "Bad Name", "Bad:Name", "Bad\r\nName"}) {
    EXPECT_THROW(fields.set(name, "v"), std::invalid_argument) << name;
  }
  // A refused call must leave no field behind, so the check has to come before the insertion.
  EXPECT_TRUE(fields.empty());
  fields.set("Authorization", "Bearer ");  // an empty token is still a value
  EXPECT_EQ(fields.get("Authorization"), "Bearer ");
}

}  // namespace
}  // namespace vantrel::http
