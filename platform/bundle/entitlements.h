// Signed entitlements of a program and of the application that contains an
// extension, and the push-environment decision built on them.
//
// On this platform a program's entitlements are the "Entitlements.json" of its
// own bundle (see Bundle). The builds configure no push environment unless
// asked to, so by default every program polls.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bundle/bundle.h"

namespace vantrel::bundle {

// The entitlement naming the push environment: "development" or "production".
inline constexpr std::string_view kApsEnvironmentEntitlement = "com.apple.developer.aps-environment";

// The application bundle that contains the extension bundle at `bundlePath`:
// for ".../X.app/Contents/PlugIns/Y.appex" it is ".../X.app". None when
// `bundlePath` is not an ".appex" or the folder three levels up is not an ".app".
// Purely lexical; nothing is read.
std::optional<std::filesystem::path> containingApplication(const std::filesystem::path& bundlePath);

// True when `bundlePath`'s last component has the extension ".appex".
bool isAppExtension(const std::filesystem::path& bundlePath);

// Gives the text value of the push entitlement signed into the application
// at the given path; none when it cannot be read, is missing or is not text.
using ApplicationEntitlement = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// The push environment a program may use, from its own entitlement value
// `own` and, for an extension, its containing application's:
// - an application (not ".appex"): `own` when it is "development" or "production";
// - an extension: none when it lies in no application (see containingApplication)
//   or when `own` is present and differs from the application's value;
//   otherwise the application's value when it is "development" or "production".
// Anything else gives none. `applicationValue` is only asked for an extension
// that lies inside an application.
std::optional<std::string> apsEnvironment(const std::filesystem::path& bundlePath,
                                          const std::optional<std::string>& own,
                                          const ApplicationEntitlement& applicationValue);

// The same decision for a loaded bundle: its own push entitlement, and the
// containing application's read from that application's Entitlements.json.
// Never throws: an unreadable or malformed file gives none.
std::optional<std::string> apsEnvironment(const Bundle& bundle);

}  // namespace vantrel::bundle
