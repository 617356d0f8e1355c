/*
 * Checks how the schema records are read from JSON text and written back: the kind and coding path
 * of the error a bad text gives, the value a good one gives, and the text the writers emit. Most
 * cases extend one valid item fragment, read the result through decode or decodingErrorOf, and
 * inspect the outcome. The closing tests send the same texts through decode and through parse
 * followed by decodeValue, and require identical outcomes, so a change to one route has to be
 * matched in the other. No mutable state is shared, so the tests may run in any order.
 */
#include "sync/foundation/json_coding.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "sync/foundation/json_test_support.h"
#include "sync/foundation/record_test_support.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/schemas_listing.h"

namespace vantrel::json {
namespace {

using Components::Schemas::ChangePage;
using Components::Schemas::ItemPage;
using Components::Schemas::Item;
using Components::Schemas::Removal;
using Components::Schemas::Upsert;
using Kind = DecodingError::Kind;
using testing::decodingErrorOf;
using testing::reading;

// The members of a valid item without the enclosing braces, so that a test can close them as they
// stand, append further keys, or nest them inside another object.
constexpr const char* kItem = R"("id":"i","name":"n","kind":"file","metadataVersion":1)";

// `extra` is pasted straight after the last member, so it has to bring its own leading comma; an
// empty `extra` gives the plain valid item.
std::string itemWith(const std::string& extra) { return std::string("{") + kItem + extra + "}"; }

// Several rows hold two faults at once to pin which one is reported. A missing or mistyped
// declared field comes before an unknown key, and declared fields fail in their own order: with
// `id` mistyped and `name` missing, the error is at `id`. Among unknown keys the smallest name
// wins, whatever the order in the text.
TEST(JsonCoding, StrictReadingReportsTheFirstFailureWithItsKindAndPath) {
  // A valid upsert, placed first in the union row so that the broken element is the second one and
  // its path has to read changes[1].
  const std::string upsert = std::string(R"({"kind":"upsert","item":{)") + kItem + "}}";
  testing::expectFailures({
      {"record is not an object", reading<Item>("[1]"), Kind::typeMismatch, ""},
      {"required key missing", reading<Item>(R"({"id":"i","kind":"file","metadataVersion":1})"), Kind::keyNotFound,
       "name"},
      {"missing key beats unknown key", reading<Item>(R"({"id":"i","kind":"file","metadataVersion":1,"x":1})"),
       Kind::keyNotFound, "name"},
      {"required key null", reading<Item>(R"({"id":"i","name":null,"kind":"file","metadataVersion":1})"),
       Kind::valueNotFound, "name"},
      {"earlier field fails first", reading<Item>(R"({"id":5,"kind":"file","metadataVersion":1})"),
       Kind::typeMismatch, "id"},
      {"unknown key", reading<Item>(itemWith(R"(,"owner":"u")")), Kind::dataCorrupted, "owner"},
      {"unknown key with null value", reading<Item>(itemWith(R"(,"owner":null)")), Kind::dataCorrupted, "owner"},
      {"unknown key differing in case", reading<Item>(itemWith(R"(,"Size":1)")), Kind::dataCorrupted, "Size"},
      {"two unknown keys: smallest", reading<Item>(itemWith(R"(,"zeta":1,"alpha":2)")), Kind::dataCorrupted,
       "alpha"},
      {"enumeration text case", reading<Item>(R"({"id":"i","name":"n","kind":"Folder","metadataVersion":1})"),
       Kind::dataCorrupted, "kind"},
      {"enumeration not a string", reading<Item>(R"({"id":"i","name":"n","kind":0,"metadataVersion":1})"),
       Kind::typeMismatch, "kind"},
      {"number for a boolean", reading<Item>(itemWith(R"(,"publicLinkBlocked":1)")), Kind::typeMismatch,
       "publicLinkBlocked"},
      {"optional with wrong type", reading<Item>(itemWith(R"(,"size":"12")")), Kind::typeMismatch, "size"},
      {"nested unknown key", reading<Upsert>(std::string(R"({"kind":"upsert","item":{)") + kItem + R"(,"x":1}})"),
       Kind::dataCorrupted, "item.x"},
      {"one-value kind required", reading<Upsert>(std::string(R"({"item":{)") + kItem + "}}"), Kind::keyNotFound,
       "kind"},
      {"array expected", reading<ChangePage>(R"({"changes":{},"cursor":"c"})"), Kind::typeMismatch, "changes"},
      {"null array element", reading<ChangePage>(R"({"changes":[null],"cursor":"c"})"), Kind::valueNotFound,
       "changes[0]"},
      {"union matches neither", reading<ChangePage>(R"({"changes":[)" + upsert + R"(,{"kind":"upsert"}],"cursor":"c"})"),
       Kind::valueNotFound, "changes[1]", 2},
      {"missing cursor beats unknown key", reading<ChangePage>(R"({"changes":[],"next":"x"})"),
       Kind::keyNotFound, "cursor"},
  });
}

// The path names a single key, so the count in the description is what tells a reader that there
// are more. A key whose value is null counts too.
TEST(JsonCoding, UnknownKeyErrorCountsEveryUnknownKey) {
  const DecodingError two = decodingErrorOf<Item>(itemWith(R"(,"zeta":1,"alpha":null)"));
  EXPECT_NE(two.debugDescription().find("Found 2 unknown keys"), std::string::npos) << two.debugDescription();
  const DecodingError one = decodingErrorOf<Item>(itemWith(R"(,"zeta":1)"));
  // The closing " in" makes this match the singular wording only; "keys in" would not fit.
  EXPECT_NE(one.debugDescription().find("Found 1 unknown key in"), std::string::npos) << one.debugDescription();
}

TEST(JsonCoding, OptionalKeysReadAbsentWhenMissingOrNull) {
  const Item item = decode<Item>(itemWith(R"(,"parentId":null,"size":null,"publicLinkBlocked":false)"));
  EXPECT_EQ(item.parentId, std::nullopt);
  EXPECT_EQ(item.size, std::nullopt);
  // An empty optional does not compare equal to false, so this also proves that an explicit false
  // is kept as a present value.
  EXPECT_EQ(item.publicLinkBlocked, false);
}

TEST(JsonCoding, IntegersAreSigned64BitAndIntegral) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    const char* number;
    std::optional<std::int64_t> value;  // absent: the read fails with `kind`
    // The default serves the numbers that are out of range or not integral; rows whose value is
    // not a number at all override it.
    Kind kind = Kind::dataCorrupted;
  };
  // Both limits are accepted and the next integer beyond each is refused. 3.0 passes because its
  // value is integral, while 12.5 does not. 9.3e18 is integral but lies above the maximum of about
  // 9.22e18. 18446744073709551615 fits an unsigned 64-bit integer, so a plain cast to signed would
  // turn it into -1 instead of failing.
  const Row rows[] = {
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0", 0},
      {"-1", -1},
      {"3.0", 3},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"12.5", std::nullopt},
      {"1e30", std::nullopt},
      {"9.3e18", std::nullopt},
      {"\"12\"", std::nullopt, Kind::typeMismatch},
      {"true", std::nullopt, Kind::typeMismatch},
      {"[1]", std::nullopt, Kind::typeMismatch},
      {"null", std::nullopt, Kind::valueNotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    // The number goes in unquoted, as a raw JSON token, which is why the string row carries its
    // own quotes.
    const std::string text =
        std::string(R"({"id":"i","name":"n","kind":"file","metadataVersion":)") + row.number + "}";
    // This tests presence, not the number, so the row expecting 0 still takes the success branch.
    if (row.value) {
      EXPECT_EQ(decode<Item>(text).metadataVersion, *row.value);
    } else {
      const DecodingError error = decodingErrorOf<Item>(text);
      EXPECT_EQ(error.kind(), row.kind) << kindName(error.kind());
      EXPECT_EQ(codingPathText(error.codingPath()), "metadataVersion");
    }
  }
}

// Syntax is judged before any field. The text with a trailing x also lacks required keys, yet it
// must give dataCorrupted with an empty path, not keyNotFound.
TEST(JsonCoding, TextThatIsNotJsonIsDataCorruptedAtTheRoot) {
  // "880E720" and the long exponent: numbers beyond any double, which the JSON
  // library refuses with an exception of its own (found by fuzzing).
  const std::string notJson[] = {"",    "{", R"({"id":"i"} x)", "/* note */ {}", "{\"id\":\"\xff\"}",
                                 "NaN", "880E720", R"({"size":-1e999999999999999999})"};
  for (const std::string& text : notJson) {
    SCOPED_TRACE(text);
    const DecodingError error = decodingErrorOf<Item>(text);
    EXPECT_EQ(error.kind(), Kind::dataCorrupted);
    EXPECT_TRUE(error.codingPath().empty());
    EXPECT_EQ(error.debugDescription(), "The given data was not valid JSON.");
  }
}

TEST(JsonCoding, ASyntaxErrorGivesItsPositionAndNoneOfTheText) {
  const struct {
    std::string text;
    const char* where;
    const char* offset;
  } cases[] = {
      {"{\"id\":\"secret-value", "line 1, column 20", "19"},  // the end of the text
      {"{\n  \"id\": secret-value\n}", "line 2, column 9", "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DecodingError error = decodingErrorOf<Item>(c.text);
    // An ASSERT, since the next line indexes the first element.
    ASSERT_EQ(error.underlyingErrors().size(), 1u);
    const ErrorView syntax = describeError(error.underlyingErrors()[0]);
    EXPECT_EQ(syntax.domain, kCocoaErrorDomain);
    EXPECT_EQ(syntax.code, CocoaError::propertyListReadCorrupt);
    EXPECT_EQ(syntax.userInfo.at("NSDebugDescription"), std::string("Malformed JSON around ") + c.where + ".");
    EXPECT_EQ(syntax.userInfo.at("NSJSONSerializationErrorIndex"), c.offset);
    // Both inputs contain the word "secret", so searching the whole chain of errors shows that
    // none of them quotes the input.
    EXPECT_EQ(testing::everyText(describeError(std::make_exception_ptr(error))).find("secret"), std::string::npos);
  }
}

TEST(JsonCoding, UnionCollectsBothAlternativesErrorsInTrialOrder) {
  // An upsert that also names "itemId": the upsert refuses the extra key, the
  // removal refuses the kind.
  const std::string text =
      std::string(R"({"changes":[{"kind":"upsert","item":{)") + kItem + R"(},"itemId":"i"}],"cursor":"c"})";
  const DecodingError error = decodingErrorOf<ChangePage>(text);
  EXPECT_EQ(error.kind(), Kind::valueNotFound);
  EXPECT_EQ(codingPathText(error.codingPath()), "changes[0]");
  EXPECT_NE(error.debugDescription().find("Components.Schemas.ChangePage.changesPayloadPayload"), std::string::npos);
  ASSERT_EQ(error.underlyingErrors().size(), 2u);
  // The alternatives' errors are held as exception pointers, so each is rethrown to be caught
  // again as a DecodingError. An error of another type would pass through decodingErrorOf and fail
  // the test.
  const DecodingError first = decodingErrorOf([&] { std::rethrow_exception(error.underlyingErrors()[0]); });
  const DecodingError second = decodingErrorOf([&] { std::rethrow_exception(error.underlyingErrors()[1]); });
  EXPECT_EQ(first.kind(), Kind::dataCorrupted);
  // The inner paths start at the root, not at the array element: the outer changes[0] is extended
  // by the key that this alternative refused.
  EXPECT_EQ(codingPathText(first.codingPath()), "changes[0].itemId");
  EXPECT_EQ(second.kind(), Kind::dataCorrupted);
  EXPECT_EQ(codingPathText(second.codingPath()), "changes[0].kind");
}

TEST(JsonCoding, ParsedValuesReportPathsBelowTheirPlace) {
  const Json document = Json::parse(R"({"reply":{"id":"i","kind":"file","metadataVersion":1}})");
  // The place of the value within the larger document. decodeParsed puts it before its own path,
  // so the missing `name` is reported as reply, then name.
  const CodingPath at{CodingKey::key("reply")};
  const DecodingError error = decodingErrorOf([&] { decodeParsed<Item>(document["reply"], at); });
  EXPECT_EQ(error.kind(), Kind::keyNotFound);
  EXPECT_EQ(error.codingPath(), (CodingPath{CodingKey::key("reply"), CodingKey::key("name")}));
}

TEST(JsonCoding, WritesDeclarationOrderOrSortedPretty) {
  const Item item = testing::fullItem();
  // The full item is used because an absent optional field is not written, and its key would then
  // be missing from the order being checked.
  EXPECT_EQ(testing::keysOf(encode(item)),
            (std::vector<std::string>{"id", "parentId", "name", "kind", "metadataVersion", "publicLinkBlocked",
                                      "trashRootId", "restoredAtVersion", "contentVersionId", "size"}));
  const Item minimal = testing::minimalItem();
  // Here the keys are sorted by name, so `kind` comes before `name` although it is declared after
  // it. The absent optional fields are left out, not written as null.
  EXPECT_EQ(encodeSortedPretty(minimal),
            "{\n  \"id\": \"i-2\",\n  \"kind\": \"folder\",\n  \"metadataVersion\": 1,\n  \"name\": \"Docs\"\n}");
}

TEST(JsonCoding, WritingInvalidUtf8FailsInsteadOfWritingBadText) {
  Item item = testing::minimalItem();
  // The byte 0xff cannot occur anywhere in valid UTF-8. The failure surfaces as the JSON library's
  // own type_error, not as a DecodingError.
  item.name = "bad\xff";
  EXPECT_THROW(encodeText(item), nlohmann::json::type_error);
}

TEST(JsonCoding, DecodingErrorBridgesToTheCocoaCodingError) {
  const DecodingError error = decodingErrorOf<Item>(itemWith(R"(,"extra":1)"));
  const ErrorView view = describeError(std::make_exception_ptr(error));
  EXPECT_EQ(view.domain, kCocoaErrorDomain);
  EXPECT_EQ(view.code, 4864);
  EXPECT_EQ(view.userInfo.at("NSCodingPath"), "extra");
}

// What decode() gives (the fast path first) must be what the reader alone
// gives: the same value, or the same error.
template <class T>
std::string outcomeOf(const std::function<T()>& read) {
  // Reducing either result to a string lets one comparison cover both cases, and the two prefixes
  // keep a value from ever matching an error. Errors are compared by their what() text; an
  // exception of another type escapes and fails the test.
  try {
    return "value " + encodeText(read());
  } catch (const DecodingError& error) {
    return std::string("error ") + error.what();
  }
}

template <class T>
void expectTheReadersAgree(const std::string& text) {
  SCOPED_TRACE(text);
  EXPECT_EQ(outcomeOf<T>([&] { return decode<T>(text); }),
            outcomeOf<T>([&] { return decodeValue<T>(parse(text), Path()); }));
}

// Only agreement is asserted here, not which outcome is right, so a text may be valid or broken. A
// new special case in the fast path deserves a row of its own.
TEST(JsonCoding, TheFastPathReadsExactlyWhatTheReaderReads) {
  const std::string forms[] = {
      itemWith(""),
      itemWith(R"(,"size":null,"publicLinkBlocked":true,"parentId":"p")"),
      itemWith(R"(,"extra":null)"),  // an unknown key, even null
      itemWith(R"(,"id":"again")"),  // a repeated key: the last one counts
      R"({"id":"i","name":"n","kind":"file","metadataVersion":1.0})",  // an integer in a float form
      R"({"id":"i","name":"n","kind":"file","metadataVersion":-0})",
      R"({"id":"i","name":"n","kind":"file","metadataVersion":9223372036854775808})",
      R"({"id":"i","name":"n","kind":"file","metadataVersion":18446744073709551616})",
      R"({"id":"i","name":"n","kind":"File","metadataVersion":1})",
      R"({"id":"i","name":null,"kind":"file","metadataVersion":1})",
      R"({"id":"i","kind":"file","metadataVersion":1})",
      R"({"id":"i","name":"\ud83d\ude00","kind":"file","metadataVersion":1})",
      R"({"id":"i","name":"\ud800","kind":"file","metadataVersion":1})",  // a lone surrogate
      R"({"id":"i","name":"\udc00","kind":"file","metadataVersion":1})",
      "\xef\xbb\xbf" + itemWith(""),  // a byte order mark
      itemWith("") + " x",
      " [] ",
  };
  for (const std::string& text : forms) {
    expectTheReadersAgree<Item>(text);
    // Inside a page the same text can meet a different rule: the byte order mark is no longer at
    // the start of the document, and the empty array becomes an element that is not an object.
    expectTheReadersAgree<ItemPage>(R"({"items":[)" + text + R"(],"watermark":"w"})");
  }
  // The union is compared as well, once with both alternatives valid and once with a removal that
  // also carries an `item` key holding null.
  const std::string changes[] = {
      R"({"changes":[{"kind":"upsert","item":)" + itemWith("") +
          R"(},{"kind":"remove","itemId":"i","oldParentId":"p"}],"cursor":"c"})",
      R"({"changes":[{"kind":"remove","itemId":"i","oldParentId":"p","item":null}],"cursor":"c"})",
  };
  for (const std::string& text : changes) expectTheReadersAgree<ChangePage>(text);
}

}  // namespace
}  // namespace vantrel::json
