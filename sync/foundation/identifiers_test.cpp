/*
 * Pins the digests of stableIntent and the verdicts of checkedName. The digests are compared with
 * recorded values because they are persisted, so a mismatch means that keys already stored would
 * no longer be found. The other tests check that differing inputs give differing digests, that
 * invalid UTF-8 is refused and that names are composed before they are measured.
 */
#include "sync/foundation/identifiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace vantrel {
namespace {

using namespace std::string_literals;

struct IntentRow {
  std::vector<std::string> texts;
  std::string digest;
};

// The row with no texts hashes "[]", while {"", ""} hashes ["",""], so an empty list and empty
// elements stay apart.
TEST(StableIntentTest, MatchesTheRecordedDigests) {
  const std::vector<IntentRow> rows = {
      {{"abc"}, "02f393ea9358560882c1fe797bf99d600aa4643a68276d8e3d714d1c4f19aecc"},
      {{}, "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"},
      {{"a/b"}, "d8c905b3bae42159015b222874bb5001423fef8ba0c297c8aeb9ed253f33dfa6"},
      {{"https://api.example.com/v1", "user_01HZX"},
       "f185f8f6d07ce24d9afea330b71b415d0d0221f33b98bc907a5aa81492c8e200"},
      // Non-ASCII copied raw, tab as \t, quote and backslash escaped, U+0001 as
      // \u0001, DEL copied raw.
      {{"Caf\xC3\xA9", "tab\there", "q\"b\\s", "\x01\x7F"},
       "65305f77336fb653601736ced6323d0bb000d3f1613ea440205a6c1341179c84"},
      // Element boundaries count, and so do empty texts.
      {{"a", "b"}, "0473ef2dc0d324ab659d3580c1134e9d812035905c4781fdd6d529b0c6860e13"},
      {{"ab"}, "f9ca6d378adafba7c7de88d13d0e9126503bb6d438f4ae7d8197edbc6e6ef300"},
      {{"", ""}, "439083f38956ba51ece90631552c6ea23c5c29570d3d5710e408e77e01ba7375"},
      // No normalisation: composed and decomposed accents differ.
      {{"Caf\xC3\xA9"}, "20fb250f39fe1b21bda061b28ad6d64645ca73d71420337ced5dd23f6a955531"},
      {{"Cafe\xCC\x81"}, "f017d0efb72c35aa210b7db119e9b4d925c4a4ee68039e5ba92e03ba560771a7"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(stableIntent(row.texts), row.digest) << ::testing::PrintToString(row.texts);
  }
}

TEST(StableIntentTest, OrderMattersAndEveryShortEscapeIsDistinct) {
  EXPECT_NE(stableIntent({"a", "b"}), stableIntent({"b", "a"}));
  // Each of these would collide with another if its escape were wrong or missing.
  const std::vector<std::string> texts = {"\b", "\f", "\n", "\r", "\t", "\x1f", "\\b", "\\u001f", "/", "\\/"};
  // Compares the 45 pairs of the ten texts once: j starts after i, so no text meets itself.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = i + 1; j < texts.size(); ++j) {
      EXPECT_NE(stableIntent({texts[i]}), stableIntent({texts[j]})) << i << " vs " << j;
    }
  }
}

TEST(StableIntentTest, InvalidUtf8IsRefusedAsAnEncodingError) {
  // A byte that UTF-8 never uses, a two-byte sequence cut short, and the encoded surrogate U+D800.
  for (const std::string& bad : {"\xFF"s, "ok\xC3"s, "\xED\xA0\x80"s}) {
    try {
      // The valid first text shows that the check reaches later elements.
      stableIntent({"fine", bad});
      // ADD_FAILURE records the failure without throwing or returning, so the remaining inputs
      // still run.
      ADD_FAILURE() << "accepted invalid UTF-8";
    } catch (const CocoaError& e) {
      EXPECT_EQ(e.code(), 4866);
    }
  }
}

// The row of 255 letters sits exactly on the limit. Rows with colons, spaces or control bytes come
// back unchanged, so composition is the only alteration expected.
TEST(CheckedNameTest, ReturnsTheComposedFormOfAcceptableNames) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Cafe\xCC\x81.txt", "Caf\xC3\xA9.txt"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
      {" :.x\x01", " :.x\x01"},
      {".hidden", ".hidden"},
      {"...", "..."},
      {"a b:c\x7F", "a b:c\x7F"},
      {std::string(255, 'a'), std::string(255, 'a')},
      // 256 bytes as typed, 255 once composed.
      {std::string(253, 'a') + "e\xCC\x81", std::string(253, 'a') + "\xC3\xA9"},
  };
  for (const auto& [proposed, expected] : rows) {
    EXPECT_EQ(checkedName(proposed), expected) << proposed;
  }
}

TEST(CheckedNameTest, EveryRefusalIsTheSameInvalidFileNameError) {
  // The s suffix keeps embedded NULs: as plain literals, "a\0b" would become "a" and "\0" the
  // empty text. Composition saves one byte, so 254 + 3 typed bytes are still one too long.
  const std::vector<std::string> refused = {
      "",
      ".",
      "..",
      "a/b",
      "/",
      "a\0b"s,
      "\0"s,
      std::string(256, 'a'),
      std::string(254, 'a') + "e\xCC\x81",  // 256 bytes once composed
      "\xFF",
      "name\xC3",
      "\xED\xA0\x80",  // an encoded surrogate
  };
  for (const auto& name : refused) {
    try {
      checkedName(name);
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(name);
    } catch (const CocoaError& e) {
      EXPECT_EQ(e.domain(), kCocoaErrorDomain);
      EXPECT_EQ(e.code(), CocoaError::fileWriteInvalidFileName);
      EXPECT_TRUE(e.userInfo().empty());
      EXPECT_EQ(e.description(), "The file name is invalid.");
    }
  }
}

}  // namespace
}  // namespace vantrel
