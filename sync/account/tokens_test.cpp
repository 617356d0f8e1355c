/*
 * Checks the renewal decision, the JSON form of tokens and the names drawn from a profile. The
 * helpers build tokens around one fixed time and bend the payload's base64url text into forms a
 * reader may meet: each possible length, stray low bits, padding, either alphabet. Most tests walk
 * a table of cases, with a trace naming the case that failed. The last token tests feed in texts
 * containing the word "secret" and search the resulting errors for it.
 */
#include "sync/account/tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>

#include "sync/account/session_test_support.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/json_test_support.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::base64url;
using testing::jwtWithPayload;

// Passed as `now` throughout, so that results do not depend on the real clock. An exp of
// 1700003600 is one hour after it.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// `exp` is pasted in as raw JSON, so a case can give a fraction or, with its own quotes, a text.
std::string expiringAt(const std::string& exp) { return jwtWithPayload(R"({"exp":)" + exp + "}"); }

// A token whose payload part, written in base64url, has `remainder` (mod 4)
// characters, with an exp an hour ahead of kNow.
std::string tokenWithPayloadRemainder(std::size_t remainder) {
  // Each blank lengthens the payload by one byte. Without filler it has 25 bytes and 34 digits,
  // remainder 2; one blank gives 35 digits, remainder 3; two give 36, remainder 0. Unpadded
  // base64url never leaves a remainder of 1, so asking for 1 would loop forever.
  for (std::string filler;; filler += ' ') {
    const std::string payload = R"({"exp":1700003600,"f":")" + filler + "\"}";
    if (base64url(payload).size() % 4 == remainder) return jwtWithPayload(payload);
  }
}

// `token` with its payload part changed by `change`.
std::string withPayload(const std::string& token, const std::function<void(std::string&)>& change) {
  // `token` must hold two dots. The text before the payload keeps the first dot and the text after
  // it begins with the second, so `change` sees only the payload's digits.
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  std::string payload = token.substr(first + 1, second - first - 1);
  change(payload);
  return token.substr(0, first + 1) + payload + token.substr(second);
}

// Sets the lowest bit of the payload's last digit: with 2 or 3 digits in the
// last group, a bit that belongs to no byte.
void setUnusedBit(std::string& payload) {
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // A digit's position in kDigits is its value, so setting bit 0 picks the odd neighbour. The
  // payloads here end in "}": with 2 digits in the last group the final "Q" (16) becomes "R" (17),
  // and with 3 the final "0" (52) becomes "1" (53). The decoded bytes stay the same. The payload
  // must not be empty.
  payload.back() = kDigits[kDigits.find(payload.back()) | 1];
}

// A token whose payload's base64url text holds "-" or "_", an hour ahead.
std::string tokenWithURLDigits() {
  // One "?" is enough: it falls on the third byte of a group, and the bytes :"? are written as
  // "OiI_". The search covers the whole token, but the header and signature made by jwtWithPayload
  // hold neither digit, so a match lies in the payload.
  for (std::string filler;; filler += '?') {
    const std::string token = jwtWithPayload(R"({"exp":1700003600,"f":")" + filler + "\"}");
    if (token.find_first_of("-_") != std::string::npos) return token;
  }
}

// Every token here expires an hour after kNow. An unreadable token would count as due for renewal,
// so a false result proves that the payload was decoded and its exp found.
TEST(AccessTokenNeedsRefresh, ReadsPayloadsAsSignInServicesWriteThem) {
  const struct {
    const char* what;
    std::string token;
  } cases[] = {
      {"unused bits set, 2 digits in the last group", withPayload(tokenWithPayloadRemainder(2), setUnusedBit)},
      {"unused bits set, 3 digits in the last group", withPayload(tokenWithPayloadRemainder(3), setUnusedBit)},
      {"padded with =", withPayload(tokenWithPayloadRemainder(2), [](std::string& p) { p += "=="; })},
      {"standard alphabet", withPayload(tokenWithURLDigits(),
                                        [](std::string& p) {
                                          // Undoes the URL-safe alphabet. The reader translates
                                          // only "-" and "_", so "+" and "/" reach the decoder
                                          // unchanged.
                                          std::replace(p.begin(), p.end(), '-', '+');
                                          std::replace(p.begin(), p.end(), '_', '/');
                                        })},
      {"base64url alphabet", tokenWithURLDigits()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(accessTokenNeedsRefresh(c.token, kNow));
  }
}

// Unreadable and expiring tokens give the same answer, so the malformed cases carry an exp an hour
// ahead where they have one: only the damage can make them due. In the case with one digit too
// many, 18 bytes make 24 digits and the added "A" makes 25, a length no padding can complete.
TEST(AccessTokenNeedsRefresh, RenewsTokensThatExpireWithinThirtySecondsOrCannotBeRead) {
  // Used where a case needs its own dots or parts, since jwtWithPayload always writes three parts.
  const std::string header = base64url(R"({"alg":"none"})");
  const struct {
    const char* what;
    std::string token;
    bool needsRefresh;
  } cases[] = {
      {"expires in 31 s", expiringAt("1700000031"), false},
      {"expires in exactly 30 s", expiringAt("1700000030"), false},
      {"expires in 29 s", expiringAt("1700000029"), true},
      {"fractional exp just past the margin", expiringAt("1700000030.5"), false},
      {"expired", expiringAt("1699999000"), true},
      {"payload length 2 mod 4", tokenWithPayloadRemainder(2), false},
      {"payload length 3 mod 4", tokenWithPayloadRemainder(3), false},
      {"payload length 0 mod 4", tokenWithPayloadRemainder(0), false},
      {"two dots in a row still make three parts", header + ".." + base64url(R"({"exp":1700003600})") + ".s", false},
      {"two parts", header + "." + base64url(R"({"exp":1700003600})"), true},
      {"four parts", header + "." + base64url(R"({"exp":1700003600})") + ".s.t", true},
      {"payload not Base64", header + ".*not*base64*.s", true},
      {"payload one digit too long", header + "." + base64url(R"({"exp":1700003600})") + "A.s", true},
      {"payload not JSON", header + "." + base64url("exp=1700003600") + ".s", true},
      {"payload an array", header + "." + base64url("[1700003600]") + ".s", true},
      {"no exp", jwtWithPayload(R"({"sub":"user"})"), true},
      {"text exp", expiringAt(R"("1700003600")"), true},
      {"empty token", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(accessTokenNeedsRefresh(c.token, kNow), c.needsRefresh);
  }
}

// Unknown keys appear both beside the tokens and inside "user", and neither may disturb the
// reading. The null last name must come out as absent, not as an empty text.
TEST(Tokens, ReadTheSignInAnswerAndIgnoreMembersTheyDoNotKnow) {
  const Tokens tokens = decodeTokens(
      R"({"user":{"object":"user","id":"user_01","email":"ada@example.com","first_name":"Ada","last_name":null,)"
      R"("profile_picture_url":"https://img.example/ada.png","email_verified":true},)"
      R"("organization_id":null,"access_token":"a.b.c","refresh_token":"r1","authentication_method":"Password"})");
  EXPECT_EQ(tokens, (Tokens{"a.b.c", "r1", AccountProfile{"Ada", std::nullopt, "ada@example.com",
                                                          "https://img.example/ada.png"}}));
}

TEST(Tokens, WriteOnlyWhatIsPresent) {
  // Comparing the exact text also fixes the key order and the compact form, and shows that an
  // absent profile leaves no "user" key behind, not even a null one.
  EXPECT_EQ(encodeTokens(Tokens{"a.b.c", "r1", std::nullopt}), R"({"access_token":"a.b.c","refresh_token":"r1"})");
  const Tokens withProfile{"a", "r", AccountProfile{std::nullopt, std::nullopt, "ada@example.com", std::nullopt}};
  EXPECT_EQ(encodeTokens(withProfile), R"({"access_token":"a","refresh_token":"r","user":{"email":"ada@example.com"}})");
  // Equality covers the profile too, so a field lost in either direction fails here.
  EXPECT_EQ(decodeTokens(encodeTokens(withProfile)), withProfile);
  const Tokens full{"a", "r", AccountProfile{"Ada", "Lovelace", "ada@example.com", "https://img.example/a"}};
  EXPECT_EQ(decodeTokens(encodeTokens(full)), full);
}

// The kinds keep three failures apart: a key that is missing, a key whose value is null, and a
// value of the wrong JSON type. An error inside "user" fails the whole decoding instead of
// dropping the profile.
TEST(Tokens, RefuseAnswersWithoutTheirRequiredMembers) {
  const struct {
    const char* what;
    const char* text;
    DecodingError::Kind kind;
  } cases[] = {
      {"no refresh token", R"({"access_token":"a"})", DecodingError::Kind::keyNotFound},
      {"null access token", R"({"access_token":null,"refresh_token":"r"})", DecodingError::Kind::valueNotFound},
      {"numeric refresh token", R"({"access_token":"a","refresh_token":7})", DecodingError::Kind::typeMismatch},
      {"user without email", R"({"access_token":"a","refresh_token":"r","user":{"first_name":"Ada"}})",
       DecodingError::Kind::keyNotFound},
      {"user not an object", R"({"access_token":"a","refresh_token":"r","user":"ada"})",
       DecodingError::Kind::typeMismatch},
      {"not JSON", "access_token=a", DecodingError::Kind::dataCorrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Caught by hand because the error's kind is checked as well. Without the failure after the
    // call, a text that decoded would pass unnoticed.
    try {
      decodeTokens(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind);
    }
  }
  // Null is refused for a token but accepted for "user", where it means no profile.
  EXPECT_FALSE(decodeTokens(R"({"access_token":"a","refresh_token":"r","user":null})").profile);
}

TEST(Tokens, KeepSecretsOutOfEncodingErrors) {
  // The byte C3 opens a two-byte UTF-8 sequence and needs a continuation byte from 80 to BF; 28 is
  // "(", so the text is invalid. The word "secret" after it is what the error message is searched
  // for.
  const std::string secret = "refresh-\xC3\x28-secret";
  try {
    encodeTokens(Tokens{"a", secret, std::nullopt});
    ADD_FAILURE() << "encoded invalid UTF-8";
  } catch (const CocoaError& error) {
    EXPECT_EQ(error.code(), CocoaError::coderInvalidValue);
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
  }
}

TEST(Tokens, KeepSecretsOutOfDecodingErrors) {
  // Damaged keychain items: cut short, and with a stray byte after the secret.
  for (const std::string& item : {std::string(R"({"access_token":"a","refresh_token":"refresh-secret)"),
                                 std::string(R"({"access_token":"a","refresh_token":"refresh-secret"x})")}) {
    SCOPED_TRACE(item);
    try {
      decodeTokens(item);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
      // The description must be taken inside the handler, since std::current_exception gives the
      // caught error only while it is being handled.
      EXPECT_EQ(testing::everyText(describeError(std::current_exception())).find("secret"), std::string::npos);
    }
  }
}

TEST(AccountProfile, DerivesNameAndInitials) {
  const struct {
    const char* what;
    std::optional<std::string> first;
    std::optional<std::string> last;
    std::string email;
    std::string name;
    // Counted in letters as a reader sees them, not in bytes or code points: a joined emoji or a
    // letter with its accent is kept whole, and the capital of "ß" takes two letters.
    std::string initials;
  } cases[] = {
      {"blanks around the first name", "  ada \n", std::nullopt, "a@example.com", "ada", "A"},
      {"both names in lower case", "ada", "lovelace", "a@example.com", "ada lovelace", "AL"},
      {"blank names fall back to the e-mail", " \t", std::nullopt, "zoe@example.com", "", "Z"},
      {"no names and no e-mail", std::nullopt, std::nullopt, "", "", ""},
      {"only a last name", std::nullopt, "Hopper", "g@example.com", "Hopper", "H"},
      {"non-breaking and ideographic spaces are trimmed", "\u00A0Émile\u3000", std::nullopt, "", "Émile", "É"},
      {"a combining accent stays with its letter", "e\u0301lodie", std::nullopt, "", "e\u0301lodie", "E\u0301"},
      {"a letter whose capital is two letters", "ßeta", std::nullopt, "", "ßeta", "SS"},
      {"an emoji sequence is one character", "\U0001F469\u200D\U0001F4BB dev", std::nullopt, "",
       "\U0001F469\u200D\U0001F4BB dev", "\U0001F469\u200D\U0001F4BB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AccountProfile profile{c.first, c.last, c.email, std::nullopt};
    EXPECT_EQ(profile.name(), c.name);
    EXPECT_EQ(profile.initials(), c.initials);
  }
}

}  // namespace
}  // namespace vantrel
