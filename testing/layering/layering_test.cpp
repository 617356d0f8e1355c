// The layering check: first on small made-up trees that show each rule, then
// on the project itself as this build declared it.
#include "testing/layering/layering.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::layering {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A tree of three layers, base <- net <- app, with a fixture library that only
// tests may use, and two packages; `extra` adds manifest records.
Manifest smallTree(const std::string& extra = {}) {
  // The extra records go last, after every library is declared, so they can add dependencies to
  // any of them. Threads::Threads has no package record and may therefore stay unused, while
  // Pkg::Json has one but no library declares it.
  std::istringstream text(R"(
layer base
layer net
layer fixtures
layer app
library lib_base base production
support lib_base base/fake_clock.h
library lib_net net production
depends lib_net lib_base
depends lib_net Pkg::Curl
source lib_net net/client.cpp
library lib_fixtures fixtures test-only
depends lib_fixtures lib_base
depends lib_fixtures lib_net
source lib_fixtures fixtures/server.cpp
library lib_app app production
depends lib_app lib_net
depends lib_app Threads::Threads
source lib_app app/main.cpp
package Pkg::Curl curl/
package Pkg::Json json.hpp
)" + extra);
  return readManifest(text);
}

// Sources of smallTree() that keep every rule.
std::map<std::string, std::string> soundSources() {
  // Between them the files use each declared dependency that has known headers, so any report in a
  // test comes from what that test adds. The client covers a header of its own by path and by bare
  // name, a lower library, a package, and system headers with and without a folder.
  return {
      {"net/client.cpp", "#include \"net/client.h\"\n#include \"client_detail.h\"\n#include \"base/clock.h\"\n"
                         "#include <curl/curl.h>\n#include <vector>\n#  include <sys/types.h>\n"},
      {"app/main.cpp", "#include \"net/client.h\"\n"},
      // A fixture may include test support.
      {"fixtures/server.cpp", "#include \"base/fake_clock.h\"\n#include \"net/client.h\"\n"},
  };
}

// The function takes the map over, as callers pass temporaries. A path missing from the map makes
// at() throw, which fails the test instead of reading as an empty file.
FileReader readerOf(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const std::string& path) { return files.at(path); };
}

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, so it stands in the namespace of
// Violation, outside the unnamed one.
void PrintTo(const Violation& violation, std::ostream* out) {
  *out << violation.file << ':' << violation.line << " \"" << violation.header << "\" " << violation.reason;
}

namespace {

TEST(LayeringTest, IncludesDownToDeclaredDependenciesAndSystemHeadersPass) {
  EXPECT_THAT(check(smallTree(), readerOf(soundSources())), IsEmpty());
}

TEST(LayeringTest, ADeclaredDependencyNothingIncludesIsReported) {
  // Both targets have known headers, one through a package record and one as a library, yet
  // main.cpp includes only net. Pkg::Json comes first because capitals sort before small letters
  // in the dependency set.
  const auto violations = check(smallTree("depends lib_app Pkg::Json\ndepends lib_app lib_base\n"),
                                readerOf(soundSources()));
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_EQ(violations[0].file, "app");
  EXPECT_THAT(violations[0].reason, HasSubstr("lib_app declares Pkg::Json but none of its files includes it"));
  EXPECT_THAT(violations[1].reason, HasSubstr("lib_app declares lib_base but"));
}

// One broken rule: `name` becomes the last part of the test's name, `include` is a whole directive
// to append to `file`, and `reason` is a part of the expected message.
struct BrokenInclude {
  const char* name;
  std::string file;
  std::string include;
  std::string reason;
};

void PrintTo(const BrokenInclude& broken, std::ostream* out) { *out << broken.name; }

class BrokenIncludeTest : public ::testing::TestWithParam<BrokenInclude> {};

// Each case adds one include to a sound tree, on a new last line.
TEST_P(BrokenIncludeTest, IsReportedWithItsFileLineAndReason) {
  const BrokenInclude& broken = GetParam();
  auto sources = soundSources();
  std::string& text = sources.at(broken.file);
  // Every sound source ends in a newline, so the added line's number is the count of newlines plus
  // one: 2 in app/main.cpp, 7 in net/client.cpp.
  const auto line = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  text += broken.include + "\n";
  const auto violations = check(smallTree(), readerOf(sources));
  // Exactly one, so the added include must not set off a second rule or an unused dependency
  // either.
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].file, broken.file);
  EXPECT_EQ(violations[0].line, line);
  EXPECT_THAT(violations[0].reason, HasSubstr(broken.reason));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BrokenIncludeTest,
    ::testing::Values(
        BrokenInclude{"HigherLayer", "net/client.cpp", "#include \"app/model.h\"", "a higher layer"},
        BrokenInclude{"HigherLayerInAngles", "net/client.cpp", "#include <app/model.h>", "a higher layer"},
        BrokenInclude{"UndeclaredLowerLibrary", "app/main.cpp", "#include \"base/clock.h\"",
                      "lib_base, which lib_app does not declare"},
        BrokenInclude{"TestSupportInProduction", "net/client.cpp", "#include \"base/fake_clock.h\"", "test code"},
        BrokenInclude{"TestOnlyLibraryInProduction", "app/main.cpp", "#include \"fixtures/server.h\"",
                      "test code"},
        BrokenInclude{"UndeclaredPackage", "app/main.cpp", "#include <curl/curl.h>",
                      "Pkg::Curl, which lib_app does not declare"},
        BrokenInclude{"UndeclaredSingleHeaderPackage", "net/client.cpp", "#include \"json.hpp\"",
                      "Pkg::Json, which lib_net does not declare"},
        BrokenInclude{"NoLayerAtAll", "net/client.cpp", "#include \"tools/helper.h\"", "no layer directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LayeringTest, DirectivesInsideBlockCommentsAndNonDirectivesAreNotIncludes) {
  const auto includes = includesOf(
      "/* #include \"a/commented.h\"\n"
      "   #include \"a/still_commented.h\" */ #include \"a/after_comment_same_line.h\"\n"
      "// #include \"a/line_comment.h\"\n"
      "#include \"a/real.h\" /* starts\n"
      "#include \"a/inside.h\"\n"
      "ends */\n"
      "# include <b/spaced.h>\n"
      "#define INCLUDE \"a/not.h\"\n");
  EXPECT_THAT(includes, ElementsAre(Field(&Include::header, "a/real.h"), Field(&Include::header, "b/spaced.h")));
  EXPECT_EQ(includes[0].line, 4);
  EXPECT_TRUE(includes[1].angled);
}

TEST(LayeringTest, AMalformedManifestNamesItsLine) {
  // In order: too few fields, an unknown library kind, a dependency of an undeclared library, and
  // an unknown record. The blank lines in the second and third show that they count towards the
  // number.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"layer\n", "line 1:"},
      {"\nlibrary lib dir sometimes\n", "line 2:"},
      {"layer a\n\ndepends lib_x lib_y\n", "line 3:"},
      {"frobnicate x\n", "line 1:"},
  };
  for (const auto& [text, where] : cases) {
    std::istringstream in(text);
    try {
      readManifest(in);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(where)) << text;
    }
  }
}

// The project as this build declared it: every production include goes down
// to a declared dependency.
TEST(LayeringTest, TheProjectKeepsItsLayering) {
  std::ifstream in(VANTREL_LAYERING_MANIFEST);
  ASSERT_TRUE(in) << "no manifest at " << VANTREL_LAYERING_MANIFEST;
  const Manifest manifest = readManifest(in);
  // A manifest without libraries would give no violations, and the test would pass without having
  // checked anything.
  ASSERT_FALSE(manifest.libraries.empty());
  // Gathers every violation into one text, so a single failure lists them all.
  std::ostringstream report;
  for (const Violation& violation : check(manifest, filesBelow(VANTREL_SOURCE_DIR))) {
    report << violation.file << ':' << violation.line << ": \"" << violation.header << "\" " << violation.reason
           << '\n';
  }
  EXPECT_EQ(report.str(), "");
}

}  // namespace
}  // namespace vantrel::layering
