// The JSON of anchors, scopes and page positions handed to the system.
#include <gtest/gtest.h>

#include <unordered_set>

#include "sync/foundation/json_test_support.h"
#include "sync/index/index_scope.h"

namespace vantrel::testing {
namespace {

using Kind = DecodingError::Kind;

// Checks the JSON forms with fixed values and texts. The first test sends positions through a
// round trip and also reads them from literal text; the next two mostly feed texts that must fail
// and compare the resulting DecodingError by kind, description or coding path. The last one covers
// equality and hashing, which sets of anchors and scope comparisons rely on.
TEST(IndexJsonTest, WrittenFormsReadBackEqual) {
  const Anchor anchor{"0f0e0d0c-0000-4000-8000-000000000001", 42};
  const struct {
    PagePosition position;
    const char* text;
  } cases[] = {
      {{anchor, Scope::workingSet(), ""},
       R"({"anchor":{"generation":"0f0e0d0c-0000-4000-8000-000000000001","sequence":42},"scope":{"workingSet":{}},"afterID":""})"},
      {{anchor, Scope::trash(), "t"},
       R"({"anchor":{"generation":"0f0e0d0c-0000-4000-8000-000000000001","sequence":42},"scope":{"trash":{}},"afterID":"t"})"},
      {{anchor, Scope::children("folder"), "a"},
       R"({"anchor":{"generation":"0f0e0d0c-0000-4000-8000-000000000001","sequence":42},"scope":{"children":{"_0":"folder"}},"afterID":"a"})"},
      {{anchor, Scope::item("x/y"), "b"},
       R"({"anchor":{"generation":"0f0e0d0c-0000-4000-8000-000000000001","sequence":42},"scope":{"item":{"_0":"x\/y"}},"afterID":"b"})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    const std::string written = json::encodeText(row.position);
    EXPECT_EQ(json::decode<PagePosition>(written), row.position);
    // Reading the fixed text as well shows that a marker stored in this form stays readable; the
    // escaped slash in x\/y must come back as x/y.
    EXPECT_EQ(json::decode<PagePosition>(row.text), row.position);
  }
  // Here the exact text counts, including the order of members: generation before sequence.
  EXPECT_EQ(json::encodeText(anchor),
            R"({"generation":"0f0e0d0c-0000-4000-8000-000000000001","sequence":42})");
  EXPECT_EQ(json::encodeText(Scope::children("c")), R"({"children":{"_0":"c"}})");
}

TEST(IndexJsonTest, ScopesNeedExactlyOneCaseKey) {
  // Two known keys, no key at all, and one unknown key: the decoder counts 2, 0 and 0.
  for (const char* text : {R"({"workingSet":{},"trash":{}})", "{}", R"({"other":1})"}) {
    SCOPED_TRACE(text);
    const DecodingError error = decodingErrorOf<Scope>(text);
    EXPECT_EQ(error.kind(), Kind::typeMismatch);
    EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.");
  }
  EXPECT_EQ(json::decode<Scope>(R"({"item":{"_0":"x"},"other":1})"), Scope::item("x"));
}

TEST(IndexJsonTest, MalformedMarkersFailToDecode) {
  // Paths start at the decoded value, so a bare scope reports children._0 and a position reports
  // anchor.sequence. An absent member, a null and a wrong type each give a different kind.
  const struct {
    const char* text;
    Kind kind;
    const char* path;
  } cases[] = {
      {R"({"children":{}})", Kind::keyNotFound, "children._0"},
      {R"({"item":{"_0":7}})", Kind::typeMismatch, "item._0"},
      {R"({"trash":[]})", Kind::typeMismatch, "trash"},
      {R"({"anchor":{"generation":"g"},"scope":{"trash":{}},"afterID":""})", Kind::keyNotFound,
       "anchor.sequence"},
      {R"({"anchor":{"generation":"g","sequence":1.5},"scope":{"trash":{}},"afterID":""})",
       Kind::dataCorrupted, "anchor.sequence"},
      {R"({"anchor":{"generation":"g","sequence":1},"scope":{"trash":{}}})", Kind::keyNotFound, "afterID"},
      {R"({"anchor":{"generation":null,"sequence":1},"scope":{"trash":{}},"afterID":""})",
       Kind::valueNotFound, "anchor.generation"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    const DecodingError error = decodingErrorOf([&] {
      // The start of the text picks the type to decode, so a new position row must begin with its
      // anchor member; anything else is read as a scope.
      if (std::string_view(row.text).starts_with(R"({"anchor")")) {
        json::decode<PagePosition>(row.text);
      } else {
        json::decode<Scope>(row.text);
      }
    });
    EXPECT_EQ(error.kind(), row.kind) << error.debugDescription();
    EXPECT_EQ(codingPathText(error.codingPath()), row.path);
  }
}

TEST(IndexJsonTest, AnchorsHashAndCompareFieldByField) {
  const std::unordered_set<Anchor> anchors{{"g", 1}, {"g", 1}, {"g", 2}, {"h", 1}};
  // The repeated {"g", 1} collapses, while a change in either field makes a new element: four
  // entries leave three.
  EXPECT_EQ(anchors.size(), 3u);
  EXPECT_NE(Scope::children("a"), Scope::item("a"));
  EXPECT_NE(Scope::children("a"), Scope::children("b"));
}

}  // namespace
}  // namespace vantrel::testing
