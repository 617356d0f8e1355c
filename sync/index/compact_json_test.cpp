// The index's direct item writer against the JSON layer's encoder: same bytes
// for every item, the same error for text that is not UTF-8.
#include "sync/index/compact_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sync/foundation/json_test_support.h"
#include "sync/foundation/schemas_items.h"

namespace vantrel::testing {
namespace {

using Components::Schemas::Item;

// The writer's text when the JSON layer writes the same, nullopt when both
// throw the JSON layer's type_error; fails the test when they differ.
std::optional<std::string> writtenAlike(const Item& item) {
  std::optional<std::string> expected;
  try {
    expected = json::encodeText(item);
  } catch (const nlohmann::json::type_error&) {
    EXPECT_THROW(index_rules::compactJson(item), nlohmann::json::type_error);
    return std::nullopt;
  }
  EXPECT_EQ(index_rules::compactJson(item), *expected);
  return expected;
}

Item named(std::string name) {
  Item item = minimalItem();
  item.name = std::move(name);
  return item;
}

TEST(CompactJsonTest, WritesWhatTheJsonLayerWrites) {
  Item extremes = fullItem();
  extremes.metadataVersion = std::numeric_limits<std::int64_t>::min();
  extremes.size = std::numeric_limits<std::int64_t>::max();
  extremes.restoredAtVersion = -1;
  extremes.publicLinkBlocked = false;
  Item root = minimalItem();
  root.metadataVersion = 0;

  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::vector<Item> items = {
      fullItem(),
      minimalItem(),
      extremes,
      root,
      named(""),
      named(controls),
      named("quote \" backslash \\ slash / delete \x7f end"),
      named("\"\\"),
      named("caf\xc3\xa9 \xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"),
      named("\xe2\x82\xac"),
  };
  for (const Item& item : items) {
    SCOPED_TRACE(item.name);
    EXPECT_TRUE(writtenAlike(item).has_value());
  }
  EXPECT_EQ(index_rules::compactJson(fullItem()),
            R"({"id":"i-1","parentId":"p-1","name":"Report.pdf","kind":"file","metadataVersion":7,)"
            R"("publicLinkBlocked":true,"trashRootId":"t-1","restoredAtVersion":5,"contentVersionId":"cv-1",)"
            R"("size":2048})");
}

TEST(CompactJsonTest, TextThatIsNotUtf8ThrowsAsTheJsonLayerDoes) {
  const char* const invalid[] = {
      "\x80",              // continuation without a lead
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong
      "\xe0\x80\x80",      // overlong three-byte form
      "\xed\xa0\x80",      // UTF-16 surrogate
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
      "\xf5\x80\x80\x80",  // lead byte never used
      "\xe2\x82",          // cut short at the end
      "\xe2\x82z",         // cut short inside
      "\xff",
  };
  for (const char* bytes : invalid) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(writtenAlike(named(std::string("ok ") + bytes + " ok")).has_value());
    Item item = minimalItem();
    item.parentId = bytes;  // an optional field fails alike
    EXPECT_FALSE(writtenAlike(item).has_value());
  }
}

// Every pair of bytes, and the three-byte leads against the edges of the
// continuation ranges: the writer accepts and escapes exactly what the JSON
// layer does.
TEST(CompactJsonTest, AgreesWithTheJsonLayerOnShortByteSequences) {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      writtenAlike(named(std::string{'a', static_cast<char>(first), static_cast<char>(second), 'z'}));
    }
  }
  for (int lead = 0xe0; lead <= 0xf4; ++lead) {
    for (int second = 0x70; second <= 0xc0; ++second) {
      for (int third : {0x7f, 0x80, 0xbf, 0xc0}) {
        for (int fourth : {0x7f, 0x80, 0xbf}) {
          writtenAlike(named(std::string{static_cast<char>(lead), static_cast<char>(second),
                                         static_cast<char>(third), static_cast<char>(fourth)}));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
