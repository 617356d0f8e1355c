#include "Vantrel/model/sign_in_request.h"

#include <gtest/gtest.h>

#include <functional>

#include "sync/account/account_test_support.h"
#include "sync/foundation/sync_error.h"

namespace vantrel::testing {
namespace {

// Two draws are enough to notice a constant or unfilled buffer; equal results by chance have odds
// of 1 in 2^256.
TEST(SignInToken, IsFortyThreeBase64urlCharactersAndNeverRepeats) {
  const std::string first = randomSignInToken();
  const std::string second = randomSignInToken();
  for (const std::string& token : {first, second}) {
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(first, second);
}

// Covers hashing and encoding together with a fixed pair. The expected text contains a "-", so it
// also depends on the replacement of "+".
TEST(SignInToken, TheChallengeIsThePublishedOneOfTheStandardsExample) {
  EXPECT_EQ(signInCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

class SignInRequestTest : public AccountTest {};

TEST_F(SignInRequestTest, TheAuthorizationURLIsExactlyTheEightItemsInOrder) {
  EXPECT_EQ(authorizationURL(settings(), "https://signin.vantrel.test", "st-1", "ch-1"),
            "https://signin.vantrel.test/user_management/authorize?client_id=client_01HV&response_type=code"
            "&provider=authkit&screen_hint=sign-in&redirect_uri=com.vantrel.app%3A%2F%2Fcallback&state=st-1"
            "&code_challenge=ch-1&code_challenge_method=S256");
  // The path is still appended to this base, and the joined text then fails the final URL check.
  EXPECT_THROW(authorizationURL(settings(), "not a url", "s", "c"), SyncError);
}

TEST_F(SignInRequestTest, OnlyTheExactCallbackWithOneStateAndOneCodeIsAccepted) {
  const auto code = [this](const std::string& url) { return checkedCallbackCode(url, settings(), "st"); };
  EXPECT_EQ(code("com.vantrel.app://callback?code=abc&state=st"), "abc");
  // Extra items are ignored, and "code_other" does not count as a second "code" because whole
  // names are compared. The value is returned decoded, "%2F" as "/".
  EXPECT_EQ(code("com.vantrel.app://callback?x=1&state=st&code=a%2Fb&code_other=2"), "a/b");

  // Apart from the faults noted beside them, the entries keep the accepted form, so each exercises
  // its own rule. The access_denied answer is refused for having no code; its error item is not
  // looked at.
  const char* refused[] = {
      "com.vantrel.app://callback?code=abc&state=st&state=st",  // two states
      "com.vantrel.app://callback?code=abc&code=abc&state=st",  // two codes
      "com.vantrel.app://callback?code=abc&state=other",        // another state
      "com.vantrel.app://callback?code=abc&STATE=st",           // names are case-sensitive
      "com.vantrel.app://callback?code=&state=st",              // empty code
      "com.vantrel.app://callback?code&state=st",               // code without a value
      "com.vantrel.app://callback?state=st",                    // no code
      "com.vantrel.app://callback?error=access_denied&error_description=No&state=st",
      "com.vantrel.other://callback?code=abc&state=st",         // another scheme
      "COM.VANTREL.APP://callback?code=abc&state=st",           // the scheme's case differs
      "com.vantrel.app://elsewhere?code=abc&state=st",          // another host
      "com.vantrel.app://callback/?code=abc&state=st",          // a trailing "/"
      "com.vantrel.app://callback/more?code=abc&state=st",      // another path
      "com.vantrel.app://callback?code=abc&state=st#fragment",  // a fragment
      "com.vantrel.app://callback",                             // no query
      "com.vantrel.app://callback?code=a b&state=st",           // not a URL
  };
  for (const char* url : refused) {
    // The loop shares one assertion, so the trace is what tells which URL failed.
    SCOPED_TRACE(url);
    expectSyncError([&] { code(url); }, SyncError::invalidResponse("WorkOS returned an invalid sign-in callback."));
  }
}

}  // namespace
}  // namespace vantrel::testing
