// A program bundle: a folder laid out like "Vantrel.app/Contents/..." whose
// Contents folder holds the program's information keys ("Info.json") and its
// entitlements ("Entitlements.json"), both JSON objects.
//
// The information keys are the build's manifest, written once at build time
// and only read afterwards. Values keep their JSON types, so a key that is
// present with a non-string value can be told from a missing one.
//
// A Bundle is an immutable value, safe to share between threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrel::bundle {

// Name of the folder inside a bundle that holds its files.
inline constexpr std::string_view kContentsFolder = "Contents";
inline constexpr std::string_view kInfoFile = "Info.json";
inline constexpr std::string_view kEntitlementsFile = "Entitlements.json";
// The most arrays and objects a bundle's file may hold one inside another
// (the file's own object counts).
inline constexpr int kDeepestNesting = 64;

class Bundle {
 public:
  // Reads "<path>/Contents/Info.json" (required) and
  // "<path>/Contents/Entitlements.json" (optional: a program without it has no
  // entitlements). Throws POSIXError when a file exists but cannot be read or
  // Info.json is missing (ENOENT), and CocoaError::coderReadCorrupt when a
  // file is not a JSON object or nests deeper than kDeepestNesting.
  static Bundle load(const std::filesystem::path& path);

  // A bundle held in memory, for tests and for programs that carry their keys
  // compiled in. `path` is the bundle's folder as it would be on disk.
  Bundle(std::filesystem::path path, nlohmann::json::object_t info,
         nlohmann::json::object_t entitlements = {});

  // The bundle's folder, e.g. ".../Vantrel.app" or ".../VantrelFileProvider.appex".
  const std::filesystem::path& path() const noexcept { return path_; }

  // The value of an information key with its JSON type; null when the key is missing.
  const nlohmann::json* object(std::string_view key) const;
  // The information key's text: "" when the key is missing or not a string.
  std::string string(std::string_view key) const;

  const nlohmann::json::object_t& entitlements() const noexcept { return entitlements_; }
  // An entitlement's text; none when it is missing or not a string.
  std::optional<std::string> entitlement(std::string_view key) const;

 private:
  std::filesystem::path path_;
  nlohmann::json::object_t info_;          // contents of Info.json
  nlohmann::json::object_t entitlements_;  // contents of Entitlements.json, empty without one
};

// Reads "<bundlePath>/Contents/Entitlements.json": empty when the file does not
// exist; throws as Bundle::load for a file that cannot be read or is not a JSON object.
nlohmann::json::object_t loadEntitlements(const std::filesystem::path& bundlePath);

}  // namespace vantrel::bundle
