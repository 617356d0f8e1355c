/*
 * Loads a bundle's two JSON files into memory and answers key lookups from those copies. Both
 * files take the same path, from building the name through reading to parsing, but a missing
 * information file is an error while missing entitlements become an empty object. Lookups do not
 * touch the disk, so later changes to the files are not seen by a Bundle already loaded.
 */
#include "platform/bundle/bundle.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/base/error.h"

namespace vantrel::bundle {
namespace {

std::filesystem::path contentsFile(const std::filesystem::path& bundlePath, std::string_view name) {
  return bundlePath / kContentsFolder / name;
}

// The whole file, or none when it does not exist. Other failures throw.
std::optional<std::string> readFile(const std::filesystem::path& file) {
  std::FILE* opened = std::fopen(file.c_str(), "rb");
  if (!opened) {
    // Saved at once, since building the path string for the error could change errno.
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    throw POSIXError(error, file.string());
  }
  // Closes the file on every way out, including a throw from append.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(opened, std::fclose);
  std::string text;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, stream.get())) > 0) text.append(buffer, count);
  // fread gives 0 both at the end and on failure, so without this test a partly read file would
  // pass as whole. EIO stands in when errno is 0.
  if (std::ferror(stream.get())) throw POSIXError(errno != 0 ? errno : EIO, file.string());
  return text;
}

nlohmann::json::object_t parseObject(const std::string& text, const std::filesystem::path& file) {
  // Copying and comparing JSON values recurses once per level: what lies
  // deeper than the limit is dropped while parsing, and the file refused.
  bool tooDeep = false;
  nlohmann::json value = nlohmann::json::parse(
      text,
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        // The outermost object has depth 0, so the 64th nested container has depth 63 and passes,
        // while the 65th has depth 64 and is refused. Once set, the flag stays set and the rest is
        // dropped too.
        tooDeep = tooDeep || (opens && depth >= kDeepestNesting);  // depth: the containers around it
        return !tooDeep;
      },
      /*allow_exceptions=*/false);
  // Tested before the type, because dropping values can leave a result that is no object and would
  // be reported as the wrong error.
  if (tooDeep) {
    throw CocoaError(CocoaError::coderReadCorrupt, file.string() + " nests values too deeply.");
  }
  // With exceptions off, malformed or empty text gives a discarded value, which is not an object
  // either and so ends here.
  if (!value.is_object()) {
    throw CocoaError(CocoaError::coderReadCorrupt, file.string() + " is not a JSON object.");
  }
  return std::move(*value.get_ptr<nlohmann::json::object_t*>());
}

}  // namespace

Bundle Bundle::load(const std::filesystem::path& path) {
  const auto infoFile = contentsFile(path, kInfoFile);
  auto info = readFile(infoFile);
  if (!info) throw POSIXError(ENOENT, infoFile.string());
  // The order in which the two arguments are evaluated is not fixed, so when both files are bad
  // either one's error may be thrown.
  return Bundle(path, parseObject(*info, infoFile), loadEntitlements(path));
}

Bundle::Bundle(std::filesystem::path path, nlohmann::json::object_t info,
               nlohmann::json::object_t entitlements)
    : path_(std::move(path)), info_(std::move(info)), entitlements_(std::move(entitlements)) {}

// The pointer leads into this Bundle's own map and must not outlive it. A key whose value is JSON
// null gives a non-null pointer.
const nlohmann::json* Bundle::object(std::string_view key) const {
  const auto found = info_.find(std::string(key));
  return found == info_.end() ? nullptr : &found->second;
}

std::string Bundle::string(std::string_view key) const {
  const nlohmann::json* value = object(key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::string> Bundle::entitlement(std::string_view key) const {
  const auto found = entitlements_.find(std::string(key));
  if (found == entitlements_.end() || !found->second.is_string()) return std::nullopt;
  return found->second.get<std::string>();
}

nlohmann::json::object_t loadEntitlements(const std::filesystem::path& bundlePath) {
  const auto file = contentsFile(bundlePath, kEntitlementsFile);
  const auto text = readFile(file);
  // Tests presence, not length: an existing but empty file goes to parseObject and is refused.
  return text ? parseObject(*text, file) : nlohmann::json::object_t{};
}

}  // namespace vantrel::bundle
