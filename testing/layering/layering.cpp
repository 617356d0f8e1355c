/*
 * Checks the includes of each library's sources against the layers and dependencies a manifest
 * declares. readManifest feeds each line's fields to a ManifestReader, which builds up the
 * Manifest. check then reads every listed source through the caller's FileReader, lets includesOf
 * find its directives and passes each one to a FileCheck. The FileChecks of one library share a
 * set of used targets, which checkUsed compares with the declared dependencies once all its files
 * are done. Broken rules are collected as Violations, whereas a bad manifest or an unreadable file
 * throws.
 */
#include "testing/layering/layering.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace vantrel::layering {
namespace {

// Splits at any run of whitespace, so a blank line gives no fields at all; readManifest skips such
// lines before they reach ManifestReader::read.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

class ManifestReader {
 public:
  // Needs at least one field, since the first selects the record. A known kind with the wrong
  // number of fields falls through to the same error as an unknown kind.
  void read(const std::vector<std::string>& fields) {
    const std::string& kind = fields.front();
    if (kind == "layer" && fields.size() == 2) {
      manifest_.layers.push_back(fields[1]);
    } else if (kind == "library" && fields.size() == 4) {
      addLibrary(fields);
    } else if (kind == "depends" && fields.size() == 3) {
      library(fields[1]).dependencies.insert(fields[2]);
    } else if (kind == "source" && fields.size() == 3) {
      library(fields[1]).sources.push_back(fields[2]);
    } else if (kind == "support" && fields.size() == 3) {
      library(fields[1]).testSupport.insert(fields[2]);
    } else if (kind == "package" && fields.size() == 3) {
      manifest_.packageHeaders.push_back({fields[1], fields[2]});
    } else {
      throw std::runtime_error("unknown record or wrong field count");
    }
  }

  // Moves the manifest out, so it is called once, after the last record.
  Manifest take() { return std::move(manifest_); }

 private:
  void addLibrary(const std::vector<std::string>& fields) {
    if (fields[3] != "production" && fields[3] != "test-only") throw std::runtime_error("unknown library kind");
    Library library;
    library.target = fields[1];
    library.directory = fields[2];
    library.testOnly = fields[3] == "test-only";
    manifest_.libraries.push_back(std::move(library));
  }

  // Finds the library that a depends, source or support record names; the first with that target
  // wins. The reference points into the vector and may dangle after the next addLibrary, so
  // callers use it at once and do not keep it.
  Library& library(const std::string& target) {
    for (Library& library : manifest_.libraries) {
      if (library.target == target) return library;
    }
    throw std::runtime_error("library " + target + " is not declared before its records");
  }

  Manifest manifest_;
};

// substr cuts at the end of a shorter text, which then simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view trimmedStart(std::string_view text) {
  const auto start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

// The header named by one line when it is an #include directive.
std::optional<Include> directiveOf(std::string_view line) {
  line = trimmedStart(line);
  if (!startsWith(line, "#")) return std::nullopt;
  line = trimmedStart(line.substr(1));
  if (!startsWith(line, "include")) return std::nullopt;
  // Skips the seven letters of "include". Something like "#include_next <x>" leaves "_next <x>",
  // which opens with neither a quote nor an angle bracket and is turned away below, as is an
  // include of a macro.
  line = trimmedStart(line.substr(7));
  if (line.empty() || (line.front() != '"' && line.front() != '<')) return std::nullopt;
  const char close = line.front() == '"' ? '"' : '>';
  // The search starts at 1 to pass the opening mark. In "a/b.h" with its quotes the closing one is
  // at 6, so five characters from 1 are the header.
  const auto end = line.find(close, 1);
  if (end == std::string_view::npos) return std::nullopt;
  // The line number stays 0 here; includesOf fills it in, as only it counts lines.
  return Include{std::string(line.substr(1, end - 1)), close == '>', 0};
}

// Whether a block comment is open at the end of `line`, given whether one was
// open at its start. Comment marks inside string literals are not told apart:
// the sources put none before an include.
bool blockCommentOpenAfter(std::string_view line, bool open) {
  for (std::size_t at = 0; at + 1 < line.size(); ++at) {
    if (!open && line[at] == '/' && line[at + 1] == '/') return false;
    if (!open && line[at] == '/' && line[at + 1] == '*') {
      open = true;
      ++at;
    } else if (open && line[at] == '*' && line[at + 1] == '/') {
      open = false;
      ++at;
    }
  }
  return open;
}

const PackageHeader* packageOf(const Manifest& manifest, const std::string& header) {
  for (const PackageHeader& package : manifest.packageHeaders) {
    // With the entry "curl/" any header below that folder matches, while "json.hpp" has to match
    // exactly. The first matching entry wins.
    const bool folder = package.header.ends_with('/');
    if (folder ? startsWith(header, package.header) : header == package.header) return &package;
  }
  return nullptr;
}

// Tells whether an include could ever show that `target` is used. For a target that is neither a
// package with headers nor a library, checkUsed stays silent, because no include can be traced to
// it.
bool hasKnownHeaders(const Manifest& manifest, const std::string& target) {
  const auto& packages = manifest.packageHeaders;
  const bool isPackage = std::any_of(packages.begin(), packages.end(), [&](const auto& p) { return p.target == target; });
  const auto& libraries = manifest.libraries;
  return isPackage ||
         std::any_of(libraries.begin(), libraries.end(), [&](const auto& l) { return l.target == target; });
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string{} : path.substr(0, slash);
}

// Checks one production file of one library against the rules.
class FileCheck {
 public:
  // Adds what the file's includes use to `used`, and what they break to `out`.
  FileCheck(const Manifest& manifest, const Library& library, std::string file, std::set<std::string>& used,
            std::vector<Violation>& out)
      : manifest_(manifest), library_(library), file_(std::move(file)), used_(used), out_(out) {}

  void checkInclude(const Include& include) {
    // Packages come before the layer rules, so a header that a package claims is judged only by
    // the declared dependencies.
    if (const PackageHeader* package = packageOf(manifest_, include.header)) {
      used_.insert(package->target);
      if (!library_.dependencies.contains(package->target)) {
        report(include, "uses the package " + package->target + ", which " + library_.target +
                            " does not declare as a dependency");
      }
      return;
    }
    const bool rooted = include.header.find('/') != std::string::npos;
    if (include.angled && (!rooted || !isLayerPath(include.header))) return;  // a system header
    // A quoted name without a folder is taken to lie beside the including file: "client_detail.h"
    // in a library of net becomes "net/client_detail.h".
    const std::string path = rooted ? include.header : library_.directory + "/" + include.header;
    checkProjectHeader(include, path);
  }

 private:
  // Applies the rules in turn and stops at the first one broken, so an include gives at most one
  // violation.
  void checkProjectHeader(const Include& include, const std::string& path) {
    const std::string directory = directoryOf(path);
    const auto rank = rankOf(directory);
    if (!rank) return report(include, "is in no layer directory of the top-level list");
    const Library* owner = ownerOf(directory);
    if (owner == nullptr) return report(include, "belongs to no library");
    // Marked as used before the remaining rules run, so a declared dependency whose include breaks
    // one of them is not reported as unused too.
    used_.insert(owner->target);
    // A rank is a position in the layer list, lowest first. With base, net, app, a file in net (1)
    // may include from base (0) but not from app (2).
    if (*rank > *rankOf(library_.directory)) {
      return report(include, "belongs to " + directory + ", a higher layer than " + library_.directory);
    }
    // Sources of a test-only library skip this rule, but the layer and dependency rules still hold
    // for them.
    if (!library_.testOnly && (owner->testOnly || owner->testSupport.contains(path))) {
      return report(include, "is test code, which production code may not include");
    }
    // Comparing addresses works because check passes a library from the same manifest that ownerOf
    // searches. A library needs no dependency on itself.
    if (owner != &library_ && !library_.dependencies.contains(owner->target)) {
      report(include, "belongs to " + owner->target + ", which " + library_.target +
                          " does not declare as a dependency");
    }
  }

  bool isLayerPath(const std::string& header) const { return rankOf(directoryOf(header)).has_value(); }

  std::optional<std::size_t> rankOf(const std::string& directory) const {
    const auto& layers = manifest_.layers;
    const auto found = std::find(layers.begin(), layers.end(), directory);
    if (found == layers.end()) return std::nullopt;
    return static_cast<std::size_t>(found - layers.begin());
  }

  const Library* ownerOf(const std::string& directory) const {
    for (const Library& library : manifest_.libraries) {
      if (library.directory == directory) return &library;
    }
    return nullptr;
  }

  void report(const Include& include, std::string reason) {
    out_.push_back({file_, include.line, include.header, std::move(reason)});
  }

  // Apart from the file name, the members refer to objects of check, which outlive the FileCheck
  // made for each source.
  const Manifest& manifest_;
  const Library& library_;
  std::string file_;
  std::set<std::string>& used_;
  std::vector<Violation>& out_;
};

void checkUsed(const Manifest& manifest, const Library& library, const std::set<std::string>& used,
               std::vector<Violation>& out) {
  // The set iterates in sorted order, so the reports of one library come sorted by dependency
  // name.
  for (const std::string& dependency : library.dependencies) {
    if (!used.contains(dependency) && hasKnownHeaders(manifest, dependency)) {
      out.push_back({library.directory, 0, {},
                     library.target + " declares " + dependency + " but none of its files includes it"});
    }
  }
}

}  // namespace

Manifest readManifest(std::istream& in) {
  ManifestReader reader;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank lines are skipped, so the number in an error is the real line of the
    // manifest.
    ++number;
    const std::vector<std::string> fields = fieldsOf(line);
    if (fields.empty()) continue;
    try {
      reader.read(fields);
    } catch (const std::runtime_error& error) {
      throw std::runtime_error("layering manifest, line " + std::to_string(number) + ": " + error.what());
    }
  }
  return reader.take();
}

std::vector<Include> includesOf(std::string_view text) {
  std::vector<Include> includes;
  bool inComment = false;
  int number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Without a final newline the last line is still handled, and the empty rest then ends the
    // loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    if (!inComment) {
      if (auto include = directiveOf(line)) {
        include->line = number;
        includes.push_back(std::move(*include));
      }
    }
    inComment = blockCommentOpenAfter(line, inComment);
  }
  return includes;
}

std::vector<Violation> check(const Manifest& manifest, const FileReader& read) {
  std::vector<Violation> violations;
  // Kept apart until the end so that broken includes of all libraries come before any unused
  // dependency.
  std::vector<Violation> unused;
  for (const Library& library : manifest.libraries) {
    // Shared by all sources of the library: one file that includes a dependency is enough for it
    // to count as used.
    std::set<std::string> used;
    for (const std::string& file : library.sources) {
      FileCheck fileCheck(manifest, library, file, used, violations);
      // The file's text is a temporary; the includes may outlive it because each holds its own
      // copy of the header.
      for (const Include& include : includesOf(read(file))) fileCheck.checkInclude(include);
    }
    checkUsed(manifest, library, used, unused);
  }
  violations.insert(violations.end(), unused.begin(), unused.end());
  return violations;
}

FileReader filesBelow(std::filesystem::path root) {
  // The function owns its copy of the root, so it stays usable after filesBelow returns.
  return [root = std::move(root)](const std::string& path) {
    std::ifstream in(root / path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + (root / path).string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
}

}  // namespace vantrel::layering
