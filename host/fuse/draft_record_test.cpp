// Reading and writing the records the view keeps beside its drafts.
#include "host/fuse/draft_record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace vantrel::host {
namespace {

// Written without a sign, this value parses as unsigned, so it passes through the range check in
// integerAt and is the largest value that does; 9223372036854775808 in the table is one more and
// is refused.
constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
// The minus sign makes the parser store this as a signed integer, which skips the range check.
constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();

// Sets every field but the digest. The designated initialisers must stay in the order DraftRecord
// declares its fields.
DraftRecord newFile() {
  return {.row = 7, .parent = fp::ItemIdentifier("folder-id"), .parentRow = 3, .name = "caf\xc3\xa9.txt", .size = 12,
          .serial = 9};
}

TEST(DraftRecord, TheTextWrittenIsTheStoredFormatAndReadsBack) {
  const std::string text = draftRecordText(newFile());
  // The order comes from nlohmann's default object, which sorts its keys, not from the order
  // draftRecordText sets them. The é stays as its two raw UTF-8 bytes because dump() does not
  // escape by default.
  EXPECT_EQ(text, R"({"name":"café.txt","parent":"folder-id","parentRow":3,"row":7,"serial":9,"size":12})");
  EXPECT_EQ(readDraftRecord(text), newFile());
  // A draft of an existing item, never closed: only its row.
  EXPECT_EQ(draftRecordText({.row = 4}), R"({"row":4})");
  // An empty record must be written as "{}": a default json value would be written as "null",
  // which the reader refuses.
  EXPECT_EQ(readDraftRecord(draftRecordText({})), DraftRecord{});
}

TEST(DraftRecord, ReadsEveryRecordItTakesAndRefusesEveryOtherText) {
  struct Case {
    const char* what;
    std::string text;
    // A record with no field set still counts as a value here, so "{}" is expected to succeed.
    std::optional<DraftRecord> read;  // none: EINVAL
  };
  // Numbers fail in two ways: 18446744073709551615 fits an unsigned 64-bit integer and fails the
  // range check, while 1e300 and the thirty-digit number parse as floats and fail as non-integers.
  // The NUL case passes its length, 9 + 1 + 9 = 19, because a plain literal would end at the NUL.
  const std::vector<Case> cases{
      {"a record as the view writes it", draftRecordText(newFile()), newFile()},
      {"spaced out, keys in another order", " {\"size\" : 12, \"row\" : 7}\n", DraftRecord{.row = 7, .size = 12}},
      {"no key at all", "{}", DraftRecord{}},
      {"an earlier run's item identifier", R"({"item":"abc","size":3})", DraftRecord{.row = -1, .size = 3}},
      {"a row beside an item identifier", R"({"item":"abc","row":5})", DraftRecord{.row = 5}},
      {"a name without a parent", R"({"row":2,"name":"x"})", DraftRecord{.row = 2, .name = "x"}},
      {"a digest of the synced bytes", R"({"row":2,"size":0,"sha256":"e3b0"})",
       DraftRecord{.row = 2, .size = 0, .sha256 = "e3b0"}},
      {"unknown keys holding nested garbage", R"({"row":1,"more":[[{"a":[null,{}]}],-0.5e9]})", DraftRecord{.row = 1}},
      {"the largest and smallest numbers", "{\"row\":" + std::to_string(kMost) + ",\"size\":" + std::to_string(kLeast) + "}",
       DraftRecord{.row = kMost, .size = kLeast}},
      {"an empty file", "", std::nullopt},
      {"not JSON", "row=7", std::nullopt},
      {"cut short", R"({"row":7,"size":1)", std::nullopt},
      {"trailing text", R"({"row":7} {})", std::nullopt},
      {"null", "null", std::nullopt},
      {"a list", "[7,12]", std::nullopt},
      {"a row as text", R"({"row":"7"})", std::nullopt},
      {"a null size", R"({"size":null})", std::nullopt},
      {"a parent as a number", R"({"parent":5,"name":"a"})", std::nullopt},
      {"a name as an object", R"({"parent":"p","name":{"a":1}})", std::nullopt},
      {"a digest as a number", R"({"size":1,"sha256":12})", std::nullopt},
      {"a fraction", R"({"size":1.5})", std::nullopt},
      {"a whole number written as a float", R"({"serial":2.0})", std::nullopt},
      {"a number far out of range", R"({"row":1e300})", std::nullopt},
      {"one past the largest row", "{\"row\":9223372036854775808}", std::nullopt},
      {"the largest unsigned number", "{\"parentRow\":18446744073709551615}", std::nullopt},
      {"more digits than any integer", "{\"size\":123456789012345678901234567890}", std::nullopt},
      {"nested garbage as a size", R"({"size":[[[{"size":1}]]]})", std::nullopt},
      {"deep nesting", std::string(100000, '['), std::nullopt},
      {"a name that is not UTF-8", "{\"parent\":\"p\",\"name\":\"\xff\"}", std::nullopt},
      {"a NUL byte, and text after it", std::string("{\"row\":1}\0{\"row\":2}", 19), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.read) {
      EXPECT_EQ(readDraftRecord(c.text), *c.read);
      // Records are compared, not texts, since the text may change: {"item":"abc","size":3} is
      // written back as {"row":-1,"size":3}.
      EXPECT_EQ(readDraftRecord(draftRecordText(*c.read)), *c.read) << "written back, it reads the same";
      continue;
    }
    try {
      readDraftRecord(c.text);
      // Cut to 80 characters so the case of 100000 brackets cannot flood the output.
      ADD_FAILURE() << "read a record from " << c.text.substr(0, 80);
    } catch (const POSIXError& error) {
      EXPECT_EQ(error.errnoValue(), EINVAL);
    }
  }
}

}  // namespace
}  // namespace vantrel::host
