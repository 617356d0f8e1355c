/*
 * Checks the three rendering functions against literal expected strings, mostly as tables whose
 * rows run in a loop with the input as the failure message.
 */
#include "sync/client/url_rendering.h"

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  // The last row passes its length explicitly, since a string built from the literal alone would
  // stop at the NUL byte and be empty.
  const std::pair<std::string, std::string> rows[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"\xC3\xA9", "%C3%A9"},  // é, byte by byte, upper-case digits
      {"?&=#%+", "%3F%26%3D%23%25%2B"},
      {".", "."},
      {"..", ".."},
      {"", ""},
      {std::string("\0\xFF", 2), "%00%FF"},
  };
  for (const auto& [value, encoded] : rows) EXPECT_EQ(percentEncode(value), encoded) << value;
}

TEST(AppendQueryItem, StartsWithQuestionMarkThenAmpersandAndSkipsAbsentValues) {
  std::string path = "/workspaces/w/changes";
  // An absent value must leave no "?" behind, so the cursor added next still opens the query; the
  // absent view between two present items must not leave a stray "&".
  appendQueryItem(path, "cursor", std::nullopt);
  EXPECT_EQ(path, "/workspaces/w/changes");
  appendQueryItem(path, "cursor", "a b&c");
  appendQueryItem(path, "view", std::nullopt);
  appendQueryItem(path, "pageToken", "p=1");
  EXPECT_EQ(path, "/workspaces/w/changes?cursor=a%20b%26c&pageToken=p%3D1");
}

TEST(JoinURL, AppendsThePathToTheServerPathWithoutDoublingTheSlash) {
  struct Row {
    std::string server, pathAndQuery, url;
  };
  // The last row pins that dot segments are passed on unresolved.
  const Row rows[] = {
      {"https://h/v1", "/me", "https://h/v1/me"},
      {"https://h/v1/", "/me", "https://h/v1/me"},
      {"https://h/v1/", "/me?x=1&y=2", "https://h/v1/me?x=1&y=2"},
      {"https://h:8443", "/me", "https://h:8443/me"},
      {"https://h/", "/me", "https://h/me"},
      {"https://h/v1?old=1#f", "/me?x=1", "https://h/v1/me?x=1"},
      {"https://h/v1//", "/me", "https://h/v1//me"},  // only the one slash is shared
      {"https://h/v1", "/a/../b", "https://h/v1/a/../b"},
  };
  for (const auto& row : rows) EXPECT_EQ(joinURL(row.server, row.pathAndQuery), row.url) << row.server;
}

}  // namespace
}  // namespace vantrel::http
