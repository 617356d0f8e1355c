/*
 * Decides which push environment a bundle may use. The Bundle overload of apsEnvironment passes
 * the bundle's path and own entitlement to the three-argument overload, with
 * signedApplicationValue as the reader of the containing application's file. An application is
 * judged by its own value; an extension takes its application's, and its own value can only veto
 * that.
 */
#include "platform/bundle/entitlements.h"

#include <exception>

namespace vantrel::bundle {
namespace {

// The last component, ignoring trailing separators ("Y.appex/" is "Y.appex").
std::filesystem::path trimmed(const std::filesystem::path& path) {
  // A path ending in "/" has an empty last component and therefore no extension, hence the
  // trimming. The size test keeps "/" itself intact.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool isPushEnvironment(const std::optional<std::string>& value) {
  return value && (*value == "development" || *value == "production");
}

// A file that cannot be loaded and a value that is not text both become none, so the decision
// treats them like a missing entitlement.
std::optional<std::string> signedApplicationValue(const std::filesystem::path& applicationPath) {
  try {
    const auto entitlements = loadEntitlements(applicationPath);
    const auto found = entitlements.find(std::string(kApsEnvironmentEntitlement));
    if (found == entitlements.end() || !found->second.is_string()) return std::nullopt;
    return found->second.get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool isAppExtension(const std::filesystem::path& bundlePath) {
  return trimmed(bundlePath).extension() == ".appex";
}

std::optional<std::filesystem::path> containingApplication(const std::filesystem::path& bundlePath) {
  if (!isAppExtension(bundlePath)) return std::nullopt;
  // The extension's folder, "PlugIns" and "Contents".
  const auto application = trimmed(bundlePath).parent_path().parent_path().parent_path();
  // "/opt/X.app/PlugIns/Y.appex" is one folder short: three levels up is "/opt", which gives none.
  // The names of the two folders in between are not compared.
  if (application.extension() != ".app") return std::nullopt;
  return application;
}

std::optional<std::string> apsEnvironment(const std::filesystem::path& bundlePath,
                                          const std::optional<std::string>& own,
                                          const ApplicationEntitlement& applicationValue) {
  if (!isAppExtension(bundlePath)) return isPushEnvironment(own) ? own : std::nullopt;
  const auto application = containingApplication(bundlePath);
  if (!application) return std::nullopt;
  const auto value = applicationValue(*application);
  // An absent own value passes. A present one must match exactly, so "production" against an
  // application without a value gives none. Two equal values can still fail the next test, as
  // "other" and "other" do.
  if (own && own != value) return std::nullopt;
  return isPushEnvironment(value) ? value : std::nullopt;
}

std::optional<std::string> apsEnvironment(const Bundle& bundle) {
  return apsEnvironment(bundle.path(), bundle.entitlement(kApsEnvironmentEntitlement),
                        signedApplicationValue);
}

}  // namespace vantrel::bundle
