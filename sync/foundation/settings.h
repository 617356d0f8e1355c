// Settings: the configuration of one build environment.
//
// Read once per process from the program's bundle (its information keys and
// its signed push entitlement), validated, and then handed by value to every
// component that needs it. A bundle whose keys fail validation yields no
// Settings at all. Creating one also lays out the configuration's folder in
// the app-group container, under which the other layers keep their records,
// indexes and lock files.
//
// A Settings value never changes once built and may be shared freely between
// threads. Every Settings that exists has mode `staging`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/url.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/container.h"
#include "sync/foundation/finder_push_mode.h"

namespace vantrel {

// How a build reaches a service of its own instead of the public one (the
// local demo service): the sign-in service's address, one more certificate
// authority trusted besides the system's, and host names whose connections go
// to a loopback port. Verification is never switched off by any of them: the
// extra authority is one file the build names, and a routed host's
// certificate is still checked against its name. The shipped bundle carries
// none of these keys; a demo's own Info.json does.
struct ServiceRouting {
  // "VantrelSignInServiceURL": "https://" + host [+ ":" port], replacing the
  // sign-in service's own host; none: that host.
  std::optional<Url> signInServiceURL;
  // "VantrelTrustedAuthorities": the absolute path of a PEM file of
  // authorities trusted besides the system's; empty: none.
  std::filesystem::path trustedAuthorities;
  // "VantrelLoopbackRoutes": {"<host>": <port>, ...}; connections to each host
  // (any port) go to 127.0.0.1:<port>.
  std::vector<std::pair<std::string, int>> loopbackRoutes;

  bool empty() const noexcept {
    return !signInServiceURL && trustedAuthorities.empty() && loopbackRoutes.empty();
  }
};

class Settings {
 public:
  // The build environment. The raw value names the configuration folder and
  // enters the File Provider domain identifiers.
  enum class Mode {
    fixture,  // "fixture": refused by this build
    staging,  // "staging"
  };
  // The mode whose raw value is exactly `text` (case-sensitive); none otherwise.
  static std::optional<Mode> parseMode(std::string_view text) noexcept;

  // Name of the folder in the app-group container that holds every mode's folder.
  static constexpr std::string_view kFolder = "TolvoSyncV1";

  // Reads, validates and lays out the configuration of `bundle`, with the
  // app-group container found from the process environment.
  explicit Settings(const bundle::Bundle& bundle);

  // The same with containers looked up by `containers`.
  //
  // The checks run in this order and the first fault is the one reported; a
  // refused bundle creates nothing. Throws SyncError::configuration with:
  // - "Set VantrelMode and VantrelAPIURL to an API ending in /v1." when
  //   "VantrelMode" is not exactly "fixture" or "staging", or "VantrelAPIURL"
  //   does not parse, has a user, password, fragment or query, or its
  //   percent-decoded path, less one trailing "/", is not "/v1";
  // - "Vantrel cannot access its App Group. Check the build's signing and
  //   entitlements." when "VantrelAppGroup" names no container;
  // - "Fixture mode is unavailable in Release builds." for mode fixture;
  // - "Staging requires HTTPS, a WorkOS public client, an exact native
  //   callback and a shared Keychain group." unless the API URL is "https"
  //   with a host, "VantrelWorkOSClientID" and "VantrelKeychainGroup" are not
  //   empty, and "VantrelCallbackURI" parses with a scheme that contains "."
  //   and is not "https" or "http", a host, and no query or fragment.
  // - readServiceRouting's message for a routing key it refuses.
  // Then creates `directory()` and the folders above it that are missing,
  // each 0700; an existing folder is fine. A failure there is thrown as the
  // file system's error (POSIXError), not as a SyncError.
  Settings(const bundle::Bundle& bundle, const bundle::ContainerLocator& containers);

  Mode mode() const noexcept { return fields_.mode; }
  // The service API base URL exactly as configured (its path is "/v1",
  // possibly written "/v1/" or percent-encoded); operation paths are appended.
  const Url& server() const noexcept { return fields_.server; }
  // "<container>/TolvoSyncV1/<mode>": this configuration's folder.
  const std::filesystem::path& directory() const noexcept { return fields_.directory; }
  const std::string& keychainGroup() const noexcept { return fields_.keychainGroup; }
  // The public client identifier at the sign-in service.
  const std::string& clientID() const noexcept { return fields_.clientID; }
  // The native callback of the browser sign-in, exactly as configured.
  const std::optional<Url>& callback() const noexcept { return fields_.callback; }
  FinderPushMode finderPushMode() const noexcept { return fields_.finderPushMode; }
  // Sent with push registrations; used unchanged, also when empty.
  const std::string& finderPushTopic() const noexcept { return fields_.finderPushTopic; }
  // "development" or "production" from the signed entitlement; none when
  // push is off or no consistent entitlement was found.
  const std::optional<std::string>& finderPushEnvironment() const noexcept {
    return fields_.finderPushEnvironment;
  }

  // True exactly when a push environment is present.
  bool usesFinderPush() const noexcept { return fields_.finderPushEnvironment.has_value(); }
  // False only when push is `enabled` and an environment is present: in
  // `probe` mode a registered installation still polls.
  bool pollsFinder() const noexcept {
    return fields_.finderPushMode != FinderPushMode::enabled || !fields_.finderPushEnvironment;
  }

  const ServiceRouting& serviceRouting() const noexcept { return fields_.serviceRouting; }

  // The routing keys of `bundle` (all optional). Throws
  // SyncError::configuration with "VantrelSignInServiceURL must be an https
  // URL of a host and nothing else.", "VantrelTrustedAuthorities must be the
  // absolute path of a PEM file." or "VantrelLoopbackRoutes must map host
  // names to ports." for a key that is present but not of that form.
  static ServiceRouting readServiceRouting(const bundle::Bundle& bundle);

  // Checks a signed content-storage URL handed out by the service: scheme
  // exactly "https", a non-empty host, no user, no password, no fragment. A
  // query and a port are allowed and kept; the text is returned unchanged and
  // nothing of `server()` is applied. Throws SyncError::invalidResponse with
  // "The API returned an invalid original URL." otherwise.
  static Url storageURL(std::string_view text);

 private:
  // The fields in their fixed order; see the getters.
  struct Fields {
    Mode mode;
    Url server;
    std::filesystem::path directory;
    std::string keychainGroup;
    std::string clientID;
    std::optional<Url> callback;
    FinderPushMode finderPushMode;
    std::string finderPushTopic;
    std::optional<std::string> finderPushEnvironment;
    ServiceRouting serviceRouting;
  };
  // Runs the checks; creates nothing.
  static Fields read(const bundle::Bundle& bundle, const bundle::ContainerLocator& containers);

  Fields fields_;
};

// "fixture" or "staging".
std::string_view rawValue(Settings::Mode mode) noexcept;

}  // namespace vantrel
