/*
 * Checks the JSON form of the upload, part URL, abort and download records: what they write, what
 * they accept and how they refuse bad input. Bodies are assembled as text from small helpers and
 * compared with records built in code, so both sides must describe the same values. Refusals are
 * checked by error kind and coding path, including the pair of errors that arises when an upload
 * target fits neither alternative. The shared constants never change, so the tests may run in any
 * order.
 */
#include "sync/foundation/schemas_transfers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/foundation/record_test_support.h"

namespace vantrel::Components::Schemas {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Kind = DecodingError::Kind;
using testing::keysOf;
using testing::reading;
using Keys = std::vector<std::string>;
using ETag = Upload::partETagsPayloadPayload;

// The same instant as kExpiresText, to the millisecond; the two must be changed together or the
// fixtures stop matching.
const WireDate::TimePoint kExpires = sys_days{2024y / March / 5} + 7h + 8min + 9s + 123ms;
constexpr const char* kExpiresText = R"("2024-03-05T07:08:09.123Z")";

// 64 characters, the length of a SHA-256 digest in hexadecimal. The records do not check this, and
// several tests below pass just "d".
const std::string kDigest(64, 'a');

// Adds the quotes without escaping anything, so the text must hold no quote or backslash of its
// own.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// An Upload reply: the required keys with the given state and parts, `fields`
// inserted before "expiresAt".
std::string uploadWith(const std::string& fields, const std::string& state = R"("pending")",
                       const std::string& completedParts = "[]") {
  // The arguments are pasted in as raw JSON. A non-empty `fields` must begin with its own comma,
  // as in ,"partETags":null, and `state` must bring its own quotes.
  return R"({"uploadId":"u-1","state":)" + state + R"(,"partSize":8388608,"completedParts":)" + completedParts +
         fields + R"(,"expiresAt":)" + kExpiresText + "}";
}

// The record that uploadWith("") must decode to. The members left out here keep their defaults: no
// completed parts and both optionals empty.
Upload minimalUpload() {
  return {.uploadId = "u-1", .state = Upload::statePayload::pending, .partSize = 8388608, .expiresAt = kExpires};
}

TEST(TransferRecords, RoundTripFromFullAndMinimalFixtures) {
  testing::expectFixture(R"({"mode":"create","itemId":"i-1","parentId":"p-1","name":"a.txt"})",
                         NewFile{.itemId = "i-1", .parentId = "p-1", .name = "a.txt"});
  testing::expectFixture(R"({"mode":"replace","itemId":"i-1","baseContentVersionId":"cv-1","baseMetadataVersion":4})",
                         Replacement{.itemId = "i-1", .baseContentVersionId = "cv-1", .baseMetadataVersion = 4});
  // Without baseMetadataVersion the key is left out, whereas the fixture above carries it as the
  // number 4.
  testing::expectFixture(R"({"mode":"replace","itemId":"i-1","baseContentVersionId":"cv-1"})",
                         Replacement{.itemId = "i-1", .baseContentVersionId = "cv-1"});
  testing::expectFixture(
      R"({"target":{"mode":"create","itemId":"i-1","parentId":"p-1","name":"a.txt"},"size":12,"sha256":)" +
          quoted(kDigest) + "}",
      UploadRequest{NewFile{.itemId = "i-1", .parentId = "p-1", .name = "a.txt"}, 12, kDigest});
  // A size of 0 is valid, so an empty file can replace existing contents.
  testing::expectFixture(
      R"({"target":{"mode":"replace","itemId":"i-1","baseContentVersionId":"cv-1"},"size":0,"sha256":)" +
          quoted(kDigest) + "}",
      UploadRequest{Replacement{.itemId = "i-1", .baseContentVersionId = "cv-1"}, 0, kDigest});

  // The quotes are part of each entity tag, so the text e1 with its quotes appears in JSON as
  // "\"e1\"". Dropping them would change the tag's value.
  const Upload full{"u-2", Upload::statePayload::committed, 5, {1, 2}, std::vector<ETag>{{1, "\"e1\""}, {2, "\"e2\""}},
                    kExpires, testing::fullItem()};
  // The nested item is encoded from the same fullItem() the record holds, so this fixture does not
  // have to repeat the item's own fields.
  testing::expectFixture(R"({"uploadId":"u-2","state":"committed","partSize":5,"completedParts":[1,2],)"
                         R"("partETags":[{"number":1,"etag":"\"e1\""},{"number":2,"etag":"\"e2\""}],)"
                         R"("expiresAt":)" +
                             std::string(kExpiresText) +
                             R"(,"publishedItem":)" + json::encodeText(testing::fullItem()) + "}",
                         full);
  testing::expectFixture(uploadWith(""), minimalUpload());

  testing::expectFixture(R"({"url":"https://store.example/p?n=1","expiresAt":)" + std::string(kExpiresText) + "}",
                         PartURL{"https://store.example/p?n=1", kExpires});
  testing::expectFixture(R"({"aborted":true})", AbortReceipt{true});
  testing::expectFixture(R"({"aborted":false})", AbortReceipt{false});
  testing::expectFixture(R"({"url":"https://store.example/c","expiresAt":)" + std::string(kExpiresText) +
                             R"(,"contentVersionId":"cv-9","size":4096,"sha256":)" + quoted(kDigest) + "}",
                         Download{"https://store.example/c", kExpires, "cv-9", 4096, kDigest});
}

// The key lists are compared in order, so they pin the order of codingKeys as well as the set of
// keys. The target is the bare object, with no wrapper that names the chosen alternative; only its
// mode does that.
TEST(TransferRecords, EachTargetWritesExactlyItsKeysBareUnderTarget) {
  const json::OrderedJson create =
      json::encode(UploadRequest{NewFile{.itemId = "i", .parentId = "p", .name = "n"}, 1, kDigest});
  EXPECT_EQ(keysOf(create), (Keys{"target", "size", "sha256"}));
  EXPECT_EQ(keysOf(create["target"]), (Keys{"mode", "itemId", "parentId", "name"}));
  EXPECT_EQ(create["target"]["mode"], "create");

  // baseMetadataVersion is not set, so three keys are expected instead of four.
  const json::OrderedJson replace =
      json::encode(UploadRequest{Replacement{.itemId = "i", .baseContentVersionId = "c"}, 1, kDigest});
  EXPECT_EQ(keysOf(replace["target"]), (Keys{"mode", "itemId", "baseContentVersionId"}));
  EXPECT_EQ(replace["target"]["mode"], "replace");

  // The held case decides equality and hashing, not just the shared fields.
  const UploadRequest::targetPayload asNew = NewFile{.itemId = "i"};
  // baseContentVersionId stays an empty string here. It is still written, because it is a required
  // field, and so the body can be read back.
  const UploadRequest::targetPayload asReplacement = Replacement{.itemId = "i"};
  EXPECT_FALSE(json::equal(asNew, asReplacement));
  // Index 1 is Replacement. NewFile is tried first but refuses the mode "replace", so the round
  // trip keeps the alternative even though both have an itemId.
  EXPECT_EQ(json::decode<UploadRequest>(json::encodeText(UploadRequest{asReplacement, 1, "d"})).target.index(), 1u);
}

// The mode fits Replacement but its base version is missing. The outer error stops at "target" and
// names the union; the reasons for each refusal are kept underneath, in the order the alternatives
// were tried.
TEST(TransferRecords, ATargetMatchingNeitherAlternativeCarriesBothErrors) {
  const DecodingError error = testing::decodingErrorOf<UploadRequest>(
      R"({"target":{"mode":"replace","itemId":"i"},"size":1,"sha256":"d"})");
  EXPECT_EQ(error.kind(), Kind::valueNotFound);
  EXPECT_EQ(codingPathText(error.codingPath()), "target");
  EXPECT_NE(error.debugDescription().find("Components.Schemas.UploadRequest.targetPayload"), std::string::npos);
  // ASSERT rather than EXPECT, because the cases below index both elements and must not run with
  // fewer.
  ASSERT_EQ(error.underlyingErrors().size(), 2u);
  // NewFile is tried first and refuses the mode; Replacement misses its base.
  testing::expectFailures({
      {"as a new file", [&] { std::rethrow_exception(error.underlyingErrors()[0]); }, Kind::dataCorrupted,
       "target.mode"},
      {"as a replacement", [&] { std::rethrow_exception(error.underlyingErrors()[1]); }, Kind::keyNotFound,
       "target.baseContentVersionId"},
  });
}

TEST(TransferRecords, AMinimalUploadReadsWithBothOptionalsAbsent) {
  // Null and absence must read alike for both optionals. completedParts is present in both texts
  // because it is required even when empty.
  for (const std::string& text : {uploadWith(""), uploadWith(R"(,"partETags":null,"publishedItem":null)")}) {
    SCOPED_TRACE(text);
    const Upload upload = json::decode<Upload>(text);
    EXPECT_TRUE(upload.completedParts.empty());
    EXPECT_EQ(upload.partETags, std::nullopt);
    EXPECT_EQ(upload.publishedItem, std::nullopt);
  }
}

TEST(TransferRecords, ExpiresAtReadsEitherDateForm) {
  const std::string seconds = R"({"url":"u","expiresAt":"2024-03-05T07:08:09Z"})";
  // 09:08:09.123 at +02:00 is 07:08:09.123 in UTC, which is kExpires. The form without a fraction
  // lands 123 ms earlier.
  const std::string offset = R"({"url":"u","expiresAt":"2024-03-05T09:08:09.123+02:00"})";
  EXPECT_EQ(json::decode<PartURL>(seconds).expiresAt, kExpires - 123ms);
  EXPECT_EQ(json::decode<PartURL>(offset).expiresAt, kExpires);
  EXPECT_EQ(json::decode<Upload>(uploadWith("")).expiresAt, kExpires);
}

TEST(TransferRecords, AFarExpiryReadsAndIsWrittenBack) {
  // A grant that never really expires must not fail the whole download.
  const std::string reply = R"({"url":"https://store.example/c","expiresAt":"9999-12-31T23:59:59Z",)"
                            R"("contentVersionId":"cv-9","size":1,"sha256":)" + quoted(kDigest) + "}";
  const Download grant = json::decode<Download>(reply);
  // A 64-bit count of nanoseconds since 1970 runs out in 2262, so the time point needs a coarser
  // unit to hold this date.
  EXPECT_EQ(grant.expiresAt, sys_days{9999y / December / 31} + 23h + 59min + 59s);
  // Writing adds the fraction .000, so the text differs from the one read although the instant is
  // the same.
  EXPECT_EQ(json::encode(grant)["expiresAt"], "9999-12-31T23:59:59.000Z");
}

// Each row changes one thing in an otherwise readable body, so the expected path points at that
// change. In the last row NewFile refuses the extra key and Replacement refuses the mode "create",
// so the error is reported at "target" and not at the key inside it.
TEST(TransferRecords, RepliesAreReadStrictlyAtEveryLevel) {
  // An unfinished Download body that ends in a comma; each row that uses it appends the remaining
  // keys and the closing brace.
  const std::string download = R"({"url":"u","expiresAt":)" + std::string(kExpiresText) + R"(,"contentVersionId":"c",)";
  // Used below with its last character, the closing brace, cut off, so that an unknown "owner" key
  // can be added inside the item.
  const std::string item = json::encodeText(testing::minimalItem());
  testing::expectFailures({
      {"upload without completedParts",
       reading<Upload>(R"({"uploadId":"u","state":"pending","partSize":1,"expiresAt":)" + std::string(kExpiresText) +
                       "}"),
       Kind::keyNotFound, "completedParts"},
      {"unknown state", reading<Upload>(uploadWith("", R"("done")")), Kind::dataCorrupted, "state"},
      {"state differs in case", reading<Upload>(uploadWith("", R"("Pending")")), Kind::dataCorrupted,
       "state"},
      {"expiresAt as a number",
       reading<PartURL>(R"({"url":"u","expiresAt":1709622489})"), Kind::typeMismatch, "expiresAt"},
      {"expiresAt without a time", reading<PartURL>(R"({"url":"u","expiresAt":"2024-03-05"})"),
       Kind::dataCorrupted, "expiresAt"},
      {"expiresAt with a comma fraction",
       reading<Download>(R"({"url":"u","expiresAt":"2024-03-05T07:08:09,123Z","contentVersionId":"c",)"
                         R"("size":1,"sha256":"d"})"),
       Kind::dataCorrupted, "expiresAt"},
      {"unknown key inside publishedItem",
       reading<Upload>(uploadWith(R"(,"publishedItem":)" + item.substr(0, item.size() - 1) + R"(,"owner":"x"})")),
       Kind::dataCorrupted, "publishedItem.owner"},
      {"unknown key inside one partETags element",
       reading<Upload>(uploadWith(R"(,"partETags":[{"number":1,"etag":"a"},{"number":2,"etag":"b","size":3}])")),
       Kind::dataCorrupted, "partETags[1].size"},
      {"completed part as a string", reading<Upload>(uploadWith("", R"("pending")", R"(["1"])")), Kind::typeMismatch,
       "completedParts[0]"},
      {"download size with a fraction", reading<Download>(download + R"("size":12.5,"sha256":"d"})"),
       Kind::dataCorrupted, "size"},
      {"download size as digits", reading<Download>(download + R"("size":"12","sha256":"d"})"), Kind::typeMismatch,
       "size"},
      {"download without sha256", reading<Download>(download + R"("size":12})"), Kind::keyNotFound, "sha256"},
      {"aborted as a string", reading<AbortReceipt>(R"({"aborted":"true"})"), Kind::typeMismatch, "aborted"},
      {"aborted as a number", reading<AbortReceipt>(R"({"aborted":1})"), Kind::typeMismatch, "aborted"},
      {"create target with a replacement key",
       reading<UploadRequest>(
           R"({"target":{"mode":"create","itemId":"i","parentId":"p","name":"n","baseMetadataVersion":1},)"
           R"("size":1,"sha256":"d"})"),
       Kind::valueNotFound, "target", 2},
  });
}

// The lists {1, 2} and {2, 1} name the same parts but make the records unequal. Code that compares
// sessions must therefore keep the order it was given.
TEST(TransferRecords, CompletedPartsCompareByPosition) {
  Upload a = minimalUpload();
  Upload b = minimalUpload();
  a.completedParts = {1, 2};
  b.completedParts = {2, 1};
  EXPECT_NE(a, b);
  b.completedParts = {1, 2};
  EXPECT_EQ(a, b);
  // Equal records must hash alike. Nothing is asserted about the hashes of unequal ones, since
  // those may collide.
  EXPECT_EQ(std::hash<Upload>{}(a), std::hash<Upload>{}(b));
  // One millisecond is enough to make two records differ, so the expiry is compared at full
  // precision.
  b.expiresAt += 1ms;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vantrel::Components::Schemas
