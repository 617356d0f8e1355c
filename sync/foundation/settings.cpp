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

constexpr const char* kModeAndURLMessage = "Set VantrelMode and VantrelAPIURL to an API ending in /v1.";
constexpr const char* kAppGroupMessage =
    "Vantrel cannot access its App Group. Check the build's signing and entitlements.";
constexpr const char* kFixtureMessage = "Fixture mode is unavailable in Release builds.";
constexpr const char* kStagingMessage =
    "Staging requires HTTPS, a WorkOS public client, an exact native callback and a shared "
    "Keychain group.";
constexpr const char* kStorageURLMessage = "The API returned an invalid original URL.";

bool hasHost(const Url& url) { return url.host() && !url.host()->empty(); }

// The path as compared: percent-decoded, one trailing "/" removed.
std::string_view comparablePath(const Url& url) {
  std::string_view path = url.path();
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The API base URL: no user, password, fragment or query, and the path "/v1".
std::optional<Url> parseServer(const std::string& text) {
  auto url = Url::parse(text);
  if (!url || url->user() || url->password() || url->fragment() || url->query()) return std::nullopt;
  if (comparablePath(*url) != "/v1") return std::nullopt;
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

}  // namespace

std::optional<Settings::Mode> Settings::parseMode(std::string_view text) noexcept {
  for (Mode mode : {Mode::fixture, Mode::staging}) {
    if (rawValue(mode) == text) return mode;
  }
  return std::nullopt;
}

std::string_view rawValue(Settings::Mode mode) noexcept {
  return mode == Settings::Mode::fixture ? "fixture" : "staging";
}

Settings::Settings(const bundle::Bundle& bundle)
    : Settings(bundle, bundle::ContainerLocator::fromEnvironment()) {}

Settings::Settings(const bundle::Bundle& bundle, const bundle::ContainerLocator& containers)
    : fields_(read(bundle, containers)) {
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
  auto callback = Url::parse(bundle.string(kCallbackKey));
  const auto pushMode = parseFinderPushMode(bundle.string(kFinderPushModeKey)).value_or(FinderPushMode::off);
  std::optional<std::string> pushEnvironment;
  if (*mode == Mode::staging && pushMode != FinderPushMode::off) {
    pushEnvironment = bundle::apsEnvironment(bundle);
  }
  auto pushTopic = bundle.string(kFinderPushTopicKey);

  if (*mode == Mode::fixture) throw SyncError::configuration(kFixtureMessage);
  if (!meetsStagingRules(*server, clientID, keychainGroup, callback)) {
    throw SyncError::configuration(kStagingMessage);
  }
  return Fields{*mode,
                std::move(*server),
                *container / kFolder / rawValue(*mode),
                std::move(keychainGroup),
                std::move(clientID),
                std::move(callback),
                pushMode,
                std::move(pushTopic),
                std::move(pushEnvironment)};
}

Url Settings::storageURL(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || url->scheme() != "https" || !hasHost(*url) || url->user() || url->password() ||
      url->fragment()) {
    throw SyncError::invalidResponse(kStorageURLMessage);
  }
  return std::move(*url);
}

}  // namespace vantrel
