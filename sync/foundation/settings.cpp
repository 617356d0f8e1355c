/*
 * Turns a bundle's information keys into a validated Settings and creates its private folder. Both
 * constructors end in read, which runs the checks and throws at the first fault; only after it
 * returns are directories made, so a refused bundle leaves nothing on disk. The small predicates
 * above it hold the rules for each kind of URL. readServiceRouting and storageURL are static and
 * can be used without a Settings.
 */
#include "sync/foundation/settings.h"

#include <utility>

#include "platform/bundle/entitlements.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

// Information keys.
constexpr std::string_view kModeKey = "VantrelMode";
constexpr std::string_view kAPIURLKey = "VantrelAPIURL";
constexpr std::string_view kAppGroupKey = "VantrelAppGroup";
constexpr std::string_view kKeychainGroupKey = "VantrelKeychainGroup";
constexpr std::string_view kClientIDKey = "VantrelWorkOSClientID";
constexpr std::string_view kCallbackKey = "VantrelCallbackURI";
constexpr std::string_view kFinderPushModeKey = "VantrelFinderPushMode";
constexpr std::string_view kFinderPushTopicKey = "VantrelFinderPushTopic";
constexpr std::string_view kSignInServiceURLKey = "VantrelSignInServiceURL";
constexpr std::string_view kTrustedAuthoritiesKey = "VantrelTrustedAuthorities";
constexpr std::string_view kLoopbackRoutesKey = "VantrelLoopbackRoutes";

// Shared by the mode check and the API URL check, so the text alone does not tell which of the two
// failed.
constexpr const char* kModeAndURLMessage = "Set VantrelMode and VantrelAPIURL to an API ending in /v1.";
constexpr const char* kAppGroupMessage =
    "Vantrel cannot access its App Group. Check the build's signing and entitlements.";
constexpr const char* kFixtureMessage = "Fixture mode is unavailable in Release builds.";
constexpr const char* kStagingMessage =
    "Staging requires HTTPS, a WorkOS public client, an exact native callback and a shared "
    "Keychain group.";
constexpr const char* kStorageURLMessage = "The API returned an invalid original URL.";
constexpr const char* kSignInServiceURLMessage =
    "VantrelSignInServiceURL must be an https URL of a host and nothing else.";
constexpr const char* kTrustedAuthoritiesMessage = "VantrelTrustedAuthorities must be the absolute path of a PEM file.";
constexpr const char* kLoopbackRoutesMessage = "VantrelLoopbackRoutes must map host names to ports.";

// A host that is absent and one that is present but empty both count as missing.
bool hasHost(const Url& url) { return url.host() && !url.host()->empty(); }

// The path as compared: percent-decoded, one trailing "/" removed.
std::string_view comparablePath(const Url& url) {
  std::string_view path = url.path();
  // "/v1/" is compared as "/v1", while "/v1//" loses one slash and still fails. The size test
  // keeps a lone "/" from becoming empty.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The API base URL: no user, password, fragment or query, and the path "/v1".
std::optional<Url> parseServer(const std::string& text) {
  auto url = Url::parse(text);
  // The scheme and host are not looked at here; meetsStagingRules does that later, with a
  // different message.
  if (!url || url->user() || url->password() || url->fragment() || url->query()) return std::nullopt;
  if (comparablePath(*url) != "/v1") return std::nullopt;
  // Returned as parsed: the path trimmed for the comparison is not written back.
  return url;
}

// A native callback: a reverse-domain scheme other than the web's, a host,
// and nothing the sign-in service could not echo back exactly.
bool isNativeCallback(const std::optional<Url>& callback) {
  if (!callback) return false;
  const std::string& scheme = callback->scheme();
  return !scheme.empty() && scheme.find('.') != std::string::npos && scheme != "https" &&
         scheme != "http" && hasHost(*callback) && !callback->query() && !callback->fragment();
}

bool meetsStagingRules(const Url& server, const std::string& clientID,
                       const std::string& keychainGroup, const std::optional<Url>& callback) {
  return server.scheme() == "https" && hasHost(server) && !clientID.empty() &&
         !keychainGroup.empty() && isNativeCallback(callback);
}

std::optional<Url> readSignInServiceURL(const bundle::Bundle& bundle) {
  const nlohmann::json* value = bundle.object(kSignInServiceURLKey);
  // An absent key means the default service, but a present key of the wrong form throws, so a
  // mistake is not silently ignored.
  if (!value) return std::nullopt;
  // A value that is not a string becomes an empty optional and so meets the same refusal as text
  // that does not parse.
  const auto url = value->is_string() ? Url::parse(value->get<std::string>()) : std::nullopt;
  if (!url || url->scheme() != "https" || !hasHost(*url) || url->user() || url->password() || url->query() ||
      url->fragment() || !url->rawPath().empty()) {
    throw SyncError::configuration(kSignInServiceURLMessage);
  }
  return url;
}

std::filesystem::path readTrustedAuthorities(const bundle::Bundle& bundle) {
  const nlohmann::json* value = bundle.object(kTrustedAuthoritiesKey);
  if (!value) return {};
  // Only the form is checked; the file is not opened here. An empty string is not absolute and
  // throws, so an empty result means the key was absent.
  if (!value->is_string() || !std::filesystem::path(value->get<std::string>()).is_absolute()) {
    throw SyncError::configuration(kTrustedAuthoritiesMessage);
  }
  return value->get<std::string>();
}

// Rejects text that carries a port, path, user or blank: "localhost:8080" does not pass,
// "localhost" does.
bool isRoutableHost(const std::string& host) {
  return !host.empty() && host.find_first_of(":/@ \t\r\n") == std::string::npos;
}

std::vector<std::pair<std::string, int>> readLoopbackRoutes(const bundle::Bundle& bundle) {
  const nlohmann::json* value = bundle.object(kLoopbackRoutesKey);
  if (!value) return {};
  if (!value->is_object()) throw SyncError::configuration(kLoopbackRoutesMessage);
  std::vector<std::pair<std::string, int>> routes;
  for (const auto& [host, port] : value->items()) {
    // The type is tested before the value is read, and the range is tested in 64 bits before
    // narrowing to int, so 70000 is refused instead of being cut down. One bad entry refuses the
    // whole map.
    if (!isRoutableHost(host) || !port.is_number_integer() || port.get<std::int64_t>() < 1 ||
        port.get<std::int64_t>() > 65535) {
      throw SyncError::configuration(kLoopbackRoutesMessage);
    }
    routes.emplace_back(host, port.get<int>());
  }
  return routes;
}

}  // namespace

ServiceRouting Settings::readServiceRouting(const bundle::Bundle& bundle) {
  return ServiceRouting{readSignInServiceURL(bundle), readTrustedAuthorities(bundle), readLoopbackRoutes(bundle)};
}

std::optional<Settings::Mode> Settings::parseMode(std::string_view text) noexcept {
  // Compares against rawValue, so reading and writing share one set of texts. A new mode must be
  // added to this list to be recognised.
  for (Mode mode : {Mode::fixture, Mode::staging}) {
    if (rawValue(mode) == text) return mode;
  }
  return std::nullopt;
}

std::string_view rawValue(Settings::Mode mode) noexcept {
  // Any mode other than fixture gives "staging", so a further mode needs its own branch here.
  return mode == Settings::Mode::fixture ? "fixture" : "staging";
}

Settings::Settings(const bundle::Bundle& bundle)
    : Settings(bundle, bundle::ContainerLocator::fromEnvironment()) {}

Settings::Settings(const bundle::Bundle& bundle, const bundle::ContainerLocator& containers)
    : fields_(read(bundle, containers)) {
  // Runs only once read has succeeded. If it throws, no Settings comes into being, though folders
  // made before the failure may remain.
  bundle::createPrivateDirectories(fields_.directory);
}

Settings::Fields Settings::read(const bundle::Bundle& bundle,
                                const bundle::ContainerLocator& containers) {
  const auto mode = parseMode(bundle.string(kModeKey));
  if (!mode) throw SyncError::configuration(kModeAndURLMessage);
  auto server = parseServer(bundle.string(kAPIURLKey));
  if (!server) throw SyncError::configuration(kModeAndURLMessage);
  const auto container = containers.containerURL(bundle.string(kAppGroupKey));
  if (!container) throw SyncError::configuration(kAppGroupMessage);

  auto keychainGroup = bundle.string(kKeychainGroupKey);
  auto clientID = bundle.string(kClientIDKey);
  // A callback that does not parse is kept as an empty optional for now and refused by
  // meetsStagingRules.
  auto callback = Url::parse(bundle.string(kCallbackKey));
  // An unrecognised push mode turns push off instead of refusing the bundle.
  const auto pushMode = parseFinderPushMode(bundle.string(kFinderPushModeKey)).value_or(FinderPushMode::off);
  std::optional<std::string> pushEnvironment;
  // The entitlement is looked up only when push is wanted. Otherwise the environment stays empty,
  // which makes usesFinderPush false and pollsFinder true.
  if (*mode == Mode::staging && pushMode != FinderPushMode::off) {
    pushEnvironment = bundle::apsEnvironment(bundle);
  }
  auto pushTopic = bundle.string(kFinderPushTopicKey);

  // Placed after the URL and container checks, so a fixture bundle with a bad API URL reports the
  // URL message first.
  if (*mode == Mode::fixture) throw SyncError::configuration(kFixtureMessage);
  if (!meetsStagingRules(*server, clientID, keychainGroup, callback)) {
    throw SyncError::configuration(kStagingMessage);
  }
  ServiceRouting routing = readServiceRouting(bundle);
  // The server and callback are moved out only here, after the checks above have finished reading
  // them.
  return Fields{*mode,
                std::move(*server),
                *container / kFolder / rawValue(*mode),
                std::move(keychainGroup),
                std::move(clientID),
                std::move(callback),
                pushMode,
                std::move(pushTopic),
                std::move(pushEnvironment),
                std::move(routing)};
}

// A query is let through because signed URLs commonly carry their signature there. A refusal is an
// invalidResponse, not a configuration error, since the text comes from the service and not from
// the bundle.
Url Settings::storageURL(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || url->scheme() != "https" || !hasHost(*url) || url->user() || url->password() ||
      url->fragment()) {
    throw SyncError::invalidResponse(kStorageURLMessage);
  }
  return std::move(*url);
}

}  // namespace vantrel
