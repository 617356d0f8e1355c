#include "platform/base/url.h"
#include "platform/base/percent_encode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantrel {
namespace {

using Opt = std::optional<std::string>;
const Opt none = std::nullopt;

struct SplitCase {
  std::string text;
  std::string scheme;
  Opt user;
  Opt password;
  Opt host;
  std::optional<int> port;
  std::string path;
  std::string rawPath;
  Opt query;
  Opt fragment;
};

class UrlSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(UrlSplit, ReportsComponentsAndKeepsText) {
  const SplitCase& c = GetParam();
  const auto url = Url::parse(c.text);
  ASSERT_TRUE(url.has_value()) << c.text;
  EXPECT_EQ(url->text(), c.text);
  EXPECT_EQ(url->scheme(), c.scheme);
  EXPECT_EQ(url->user(), c.user);
  EXPECT_EQ(url->password(), c.password);
  EXPECT_EQ(url->host(), c.host);
  EXPECT_EQ(url->port(), c.port);
  EXPECT_EQ(url->path(), c.path);
  EXPECT_EQ(url->rawPath(), c.rawPath);
  EXPECT_EQ(url->query(), c.query);
  EXPECT_EQ(url->fragment(), c.fragment);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlSplit,
    ::testing::Values(
        SplitCase{"https://api.example.com/v1", "https", none, none, "api.example.com",
                  std::nullopt, "/v1", "/v1", none, none},
        // Case, trailing slash and escapes are kept in the text; only the path is decoded.
        SplitCase{"HTTPS://API.Example.com:8443/%76%31/", "HTTPS", none, none, "API.Example.com",
                  8443, "/v1/", "/%76%31/", none, none},
        SplitCase{"https://u%40x:p%3Aw@h/a%20b?x=1&y=%2F#frag/ment?", "https", "u@x", "p:w", "h",
                  std::nullopt, "/a b", "/a%20b", "x=1&y=%2F", "frag/ment?"},
        // Empty delimited parts are present and empty; an empty port means none.
        SplitCase{"https://@h:/?#", "https", "", none, "h", std::nullopt, "/", "/", "", ""},
        SplitCase{"https://:@h", "https", "", "", "h", std::nullopt, "", "", none, none},
        SplitCase{"https:///v1", "https", none, none, "", std::nullopt, "/v1", "/v1", none, none},
        // Reverse-domain callback schemes and authority-less forms.
        SplitCase{"com.vantrel.app-1+x://callback", "com.vantrel.app-1+x", none, none, "callback",
                  std::nullopt, "", "", none, none},
        SplitCase{"com.vantrel.app:/callback", "com.vantrel.app", none, none, none, std::nullopt,
                  "/callback", "/callback", none, none},
        SplitCase{"mailto:a@b.c", "mailto", none, none, none, std::nullopt, "a@b.c", "a@b.c", none,
                  none},
        SplitCase{"https://[::1]:443/x", "https", none, none, "[::1]", 443, "/x", "/x", none,
                  none},
        SplitCase{"https://[v7.a:b]/", "https", none, none, "[v7.a:b]", std::nullopt, "/", "/",
                  none, none},
        SplitCase{"https://h:65535", "https", none, none, "h", 65535, "", "", none, none},
        // Relative references: no scheme, and a ":" is fine after the first "/".
        SplitCase{"", "", none, none, none, std::nullopt, "", "", none, none},
        SplitCase{"/v1/me?q", "", none, none, none, std::nullopt, "/v1/me", "/v1/me", "q", none},
        SplitCase{"a/b:c", "", none, none, none, std::nullopt, "a/b:c", "a/b:c", none, none},
        SplitCase{"//h/p", "", none, none, "h", std::nullopt, "/p", "/p", none, none}));

TEST(Url, RefusesTextThatIsNoUriReference) {
  for (const char* text : {
           "1https://h/v1",        // scheme must start with a letter
           "ht_tps://h/v1",        // character outside the scheme set
           ":h/v1",                // empty scheme
           "b c:d",                // space in a would-be scheme
           "https://h:port/v1",    // port not decimal
           "https://h:65536/v1",   // port above 65535
           "https://h:-1/v1",
           "https://h/%7",         // truncated escape
           "https://h/%zz",        // escape without hex digits
           "https://h/%",
           "https://h/a b",        // space
           "https://h/\x01",       // control character
           "https://h/caf\xc3\xa9",  // non-ASCII byte
           "https://a@b@h/",       // "@" twice in the authority
           "https://[::1/",        // unclosed IP literal
           "https://[zz]/",        // IP literal without an IPv6 address
           "https://[::1]x/",
           "https://h/#a#b",       // "#" inside the fragment
           "https://h/[x]",        // gen-delims in the path
           "https://h/?a[b]",
       }) {
    EXPECT_FALSE(Url::parse(text).has_value()) << text;
  }
}

TEST(Url, EqualityIsEqualityOfTheOriginalText) {
  EXPECT_EQ(*Url::parse("https://h/v1"), *Url::parse("https://h/v1"));
  EXPECT_FALSE(*Url::parse("https://h/v1") == *Url::parse("https://h/v1/"));
  EXPECT_FALSE(*Url::parse("https://h/v1") == *Url::parse("HTTPS://h/v1"));
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

TEST(PercentEncode, EscapesAllButUnreservedBytesAndDecodesBack) {
  EXPECT_EQ(percentEncode("a b/ü%.txt"), "a%20b%2F%C3%BC%25.txt");
  EXPECT_EQ(percentEncode("/home/me/My Files", true), "/home/me/My%20Files");
  EXPECT_EQ(percentDecode(percentEncode("a b/ü%.txt")), "a b/ü%.txt");
}

}  // namespace
}  // namespace vantrel
