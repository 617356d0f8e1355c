// A program bundle's two files as the programs read them: the input's first
// byte chooses the file (even: Info.json of an application, odd:
// Entitlements.json of the application that contains an extension), the rest
// is its text.
//
// Reading gives the bundle, or CocoaError coderReadCorrupt for a text that is
// not a JSON object or nests deeper than the limit, never anything else. A read bundle answers its keys as
// the object holds them. The push decision of the extension, which reads the
// application's entitlements, never throws and gives none or one of the two
// environments.
#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/base/error.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/entitlements.h"

using vantrel::fuzz::require;
namespace bundle = vantrel::bundle;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// ".../Vantrel.app" with an extension inside; each input replaces one file.
struct Layout {
  vantrel::fuzz::TemporaryFolder folder;
  fs::path application = folder.path() / "Vantrel.app";
  fs::path extension = application / "Contents" / "PlugIns" / "VantrelFileProvider.appex";

  Layout() {
    fs::create_directories(extension / bundle::kContentsFolder);
    std::ofstream(extension / bundle::kContentsFolder / bundle::kInfoFile) << "{}";
    std::ofstream(extension / bundle::kContentsFolder / bundle::kEntitlementsFile)
        << "{\"" << bundle::kApsEnvironmentEntitlement << "\": \"production\"}";
  }
};

Layout& layout() {
  static Layout shared;
  return shared;
}

void write(const fs::path& file, std::string_view text) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  require(stream.good(), "the bundle's file can be written");
}

// How many arrays and objects `value` holds one inside another (itself
// included), counted without recursion.
int nestingOf(const Json& value) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> open{{&value, 1}};
  while (!open.empty()) {
    const auto [json, level] = open.back();
    open.pop_back();
    if (!json->is_structured()) continue;
    deepest = std::max(deepest, level);
    for (const Json& element : *json) open.emplace_back(&element, level + 1);
  }
  return deepest;
}

// Whether a reader may refuse `text`: it is no JSON object, or too deep.
bool refusable(std::string_view text) {
  const Json json = Json::parse(text, nullptr, false);
  return !json.is_object() || nestingOf(json) > bundle::kDeepestNesting;
}

bool isCorrupt(const vantrel::CocoaError& error) { return error.code() == vantrel::CocoaError::coderReadCorrupt; }

void checkInfo(std::string_view text) {
  write(layout().application / bundle::kContentsFolder / bundle::kInfoFile, text);
  try {
    const bundle::Bundle read = bundle::Bundle::load(layout().application);
    const Json json = Json::parse(text);
    require(!refusable(text), "what reads is a JSON object within the limit");
    for (const auto& [key, value] : json.items()) {
      const Json* found = read.object(key);
      require(found && *found == value, "every key reads as the file holds it");
      require(read.string(key) == (value.is_string() ? value.get<std::string>() : ""), "a key's text");
    }
    require(read.entitlements().empty(), "an application without the file has no entitlements");
  } catch (const vantrel::CocoaError& error) {
    require(isCorrupt(error) && refusable(text), "only a damaged Info.json is refused, as coderReadCorrupt");
  }
}

void checkEntitlements(std::string_view text) {
  const fs::path file = layout().application / bundle::kContentsFolder / bundle::kEntitlementsFile;
  write(file, text);
  const bool refused = refusable(text);
  try {
    const Json::object_t read = bundle::loadEntitlements(layout().application);
    require(!refused && Json(read) == Json::parse(text), "entitlements read as the file holds them");
  } catch (const vantrel::CocoaError& error) {
    require(isCorrupt(error) && refused, "only damaged entitlements are refused, as coderReadCorrupt");
  }
  const bundle::Bundle extension(layout().extension, {},
                                 {{std::string(bundle::kApsEnvironmentEntitlement), "production"}});
  const auto environment = bundle::apsEnvironment(extension);
  require(!environment || *environment == "production", "the extension's push environment is its application's");
  fs::remove(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = vantrel::fuzz::textOf(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    checkInfo(text);
  } else {
    checkEntitlements(text);
  }
  return 0;
}
