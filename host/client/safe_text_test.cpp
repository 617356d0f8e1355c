#include "host/client/safe_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantrel::host {
namespace {

TEST(SafeText, NamesAreQuotedForATerminalAsAShellReadsThemBack) {
  const struct {
    std::string_view name;
    std::string_view shown;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"Grüße–日本.txt", "Grüße–日本.txt"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"~home", "'~home'"},
      {"a\nb", "'a'$'\\n''b'"},
      {"\x1b]0;title\x07", "$'\\033'']0;title'$'\\a'"},
      {"tab\t\r", "'tab'$'\\t\\r'"},
      {"del\x7f", "'del'$'\\177'"},
      {"c1 \xc2\x9b" "31m", "'c1 '$'\\302\\233''31m'"},  // CSI as one UTF-8 character
      {"latin1 caf\xe9", "'latin1 caf'$'\\351'"},      // not UTF-8
      {"cut \xe6\x97", "'cut '$'\\346\\227'"},         // a sequence cut short
      {"overlong \xc0\xaf", "'overlong '$'\\300\\257'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quotedForTerminal(c.name), c.shown) << c.name;
}

TEST(SafeText, ControlCharactersAreReplacedAndTextKept) {
  EXPECT_EQ(replacingControlCharacters("Work\nfile:///etc \x1b[2J\xc2\x9b" "x", ' '), "Work file:///etc  [2J  x");  // one per byte
  EXPECT_EQ(replacingControlCharacters("caf\xe9 Grüße", '?'), "caf? Grüße");
  EXPECT_EQ(forOutput("a\nb", false), "a\nb");  // a pipe gets the exact bytes
  EXPECT_EQ(forOutput("a\nb", true), "'a'$'\\n''b'");
}

// `stat` shows JSON: a dump escapes C0 but leaves DEL and C1 (U+009B is a
// terminal's CSI) as they are.
TEST(SafeText, JsonForATerminalEscapesDelAndC1AndReadsBackAsTheSameValue) {
  const nlohmann::json item{{"localName", "a\x7f" "b\xc2\x9b" "2J\xc2\x85 caf\xc3\xa9"}, {"size", 3}};
  const std::string dumped = item.dump(2, ' ', false);
  const std::string shown = escapingJsonControls(dumped);
  EXPECT_EQ(nlohmann::json::parse(shown), item) << shown;
  EXPECT_NE(shown.find("a\\u007fb\\u009b2J\\u0085 caf\xc3\xa9"), std::string::npos) << shown;
  std::string withoutLineEnds = shown;
  std::erase(withoutLineEnds, '\n');
  EXPECT_EQ(replacingControlCharacters(withoutLineEnds, '?'), withoutLineEnds) << shown;
}

}  // namespace
}  // namespace vantrel::host
