// The layering rules of the build, checked on the sources themselves.
//
// Every directory of the project is one library in one layer; the top-level
// CMakeLists.txt lists the layers lowest first, and the build writes what it
// declared (layers, libraries, their files and direct dependencies, and which
// headers each package provides) to a manifest. The compiler cannot enforce
// the layering, since every library has the repository root as include
// folder; this check reads each non-test file's #include lines and refuses:
//   - a header of a higher layer (or of no layer at all);
//   - a header of another library that is not a declared direct dependency;
//   - test code (test support files, test-only libraries) in production code;
//   - a package's header when the package is not a declared direct dependency;
//   - a declared dependency none of the library's own files includes (a
//     package the manifest knows no headers of, such as Threads, excepted).
// Tests and test support may include anything: only production code is checked.
#pragma once

#include <filesystem>
#include <functional>
#include <istream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::layering {

// One directory's library as the build declared it. Paths are relative to the
// source root ("sync/account/session.cpp").
struct Library {
  std::string target;
  std::string directory;
  bool testOnly = false;              // a fixture or fake: test code as a whole
  std::set<std::string> dependencies;  // direct dependencies: targets of libraries and packages
  std::vector<std::string> sources;    // production files (.h and .cpp, programs included)
  std::set<std::string> testSupport;   // files only tests may include
};

// A package's headers: an include path equal to `header`, or starting with it
// when it ends in '/', belongs to `target`.
struct PackageHeader {
  std::string target;
  std::string header;
};

struct Manifest {
  std::vector<std::string> layers;  // directories, lowest first
  std::vector<Library> libraries;
  std::vector<PackageHeader> packageHeaders;
};

// Reads the manifest the build writes: one record a line, fields separated by
// single spaces:
//   layer <directory>
//   library <target> <directory> production|test-only
//   depends <target> <dependency>
//   source <target> <path>
//   support <target> <path>
//   package <target> <header>
// Blank lines are skipped. Throws std::runtime_error naming the line for an
// unknown record, a wrong field count, or a record of a library not yet declared.
Manifest readManifest(std::istream& in);

struct Include {
  std::string header;  // as written between the quotes or angle brackets
  bool angled = false;
  int line = 0;        // 1-based
};

// The #include directives of a source text, in order. Lines inside block
// comments are not directives.
std::vector<Include> includesOf(std::string_view text);

struct Violation {
  std::string file;  // relative to the source root
  int line = 0;
  std::string header;
  std::string reason;
};

// Reads a source file by its path relative to the source root; throws when it cannot.
using FileReader = std::function<std::string(const std::string& path)>;

// Every include of a production file that breaks the layering rules, then
// every declared dependency that is not used, in the manifest's order. An
// unused dependency is reported against the library's directory, line 0.
std::vector<Violation> check(const Manifest& manifest, const FileReader& read);

// A FileReader over the files below `root`; throws std::runtime_error for a
// file it cannot read.
FileReader filesBelow(std::filesystem::path root);

}  // namespace vantrel::layering
