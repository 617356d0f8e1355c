/*
 * Builds bundles in memory, loads Settings from them and checks either the resulting fields and
 * folders or the exact error. A test row names only its differences from a valid set of
 * information keys, and bundleWith turns those differences into a bundle. The SettingsTest fixture
 * gives each test a fresh temporary root, below which an accepted bundle creates real folders and
 * a refused one must create nothing. The SettingsMode and StorageURL tests at the end call static
 * functions of Settings and need neither a bundle nor a root.
 */
#include "sync/foundation/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Opt = std::optional<std::string>;

// These expected messages are compared whole with SyncError::message(), so a change of wording in
// Settings has to be repeated here.
constexpr const char* kModeAndURL = "Set VantrelMode and VantrelAPIURL to an API ending in /v1.";
constexpr const char* kAppGroup =
    "Vantrel cannot access its App Group. Check the build's signing and entitlements.";
constexpr const char* kFixture = "Fixture mode is unavailable in Release builds.";
constexpr const char* kStaging =
    "Staging requires HTTPS, a WorkOS public client, an exact native callback and a shared "
    "Keychain group.";
constexpr const char* kSignInURL = "VantrelSignInServiceURL must be an https URL of a host and nothing else.";
constexpr const char* kAuthorities = "VantrelTrustedAuthorities must be the absolute path of a PEM file.";
constexpr const char* kRoutes = "VantrelLoopbackRoutes must map host names to ports.";
constexpr const char* kPushEntitlement = "com.apple.developer.aps-environment";
// Serves both as the configured app group and as the name of the container folder the tests expect
// directly below the root.
constexpr const char* kGroup = "group.com.vantrel.sync";

// Changes to the valid information keys: a value replaces the key's value,
// none removes the key.
using Changes = std::map<std::string, std::optional<json>>;

// One row of a refusal table. The name appears only in failure output; the changes should leave
// the bundle with the fault that yields the message.
struct RefusalCase {
  const char* name;
  Changes changes;
  const char* message;
};

// Settings must accept these keys as they stand, because each refusal row relies on its own
// changes being the only fault. The sign-in service, authorities and loopback route keys are left
// out, which is why an unchanged bundle has empty service routing.
json::object_t validInfo() {
  return {
      {"VantrelMode", "staging"},
      {"VantrelAPIURL", "https://api.vantrel.test/v1"},
      {"VantrelAppGroup", kGroup},
      {"VantrelKeychainGroup", "TEAM.com.vantrel.shared"},
      {"VantrelWorkOSClientID", "client_01HV"},
      {"VantrelCallbackURI", "com.vantrel.app://callback"},
      {"VantrelFinderPushMode", "probe"},
      {"VantrelFinderPushTopic", "com.vantrel.app.pushkit.fileprovider"},
  };
}

// Applies the changes to a fresh copy of the valid keys, so rows cannot affect each other. For
// example, VantrelMode with nullopt removes the key, while VantrelMode with "" keeps it with an
// empty string; both forms occur as separate rows.
bundle::Bundle bundleWith(const Changes& changes, json::object_t entitlements = {}) {
  json::object_t info = validInfo();
  for (const auto& [key, value] : changes) {
    // Tests whether the optional holds a value, not whether the JSON is truthy: a JSON false or an
    // empty string is still stored.
    if (value) {
      info[key] = *value;
    } else {
      info.erase(key);
    }
  }
  return bundle::Bundle("/opt/Vantrel.app", std::move(info), std::move(entitlements));
}

// Owns one temporary root per test. Loads within the same test share it, so folders made by an
// earlier load are still there for the next.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and it holds the real folder name only after the call succeeds.
    std::string pattern = ::testing::TempDir() + "settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  bundle::ContainerLocator containers() const { return bundle::ContainerLocator(root_); }
  // Constructing Settings has an effect on disk: for an accepted bundle it creates the folders
  // below root_. Whatever the constructor throws passes through to the caller.
  Settings load(const bundle::Bundle& bundle) const { return Settings(bundle, containers()); }

  // The configuration message a refused bundle gives; also checks that the
  // refusal created nothing.
  std::string refusal(const bundle::Bundle& bundle) const {
    // Only SyncError is caught. Any other exception leaves this function and fails the test, so a
    // file-system error cannot pass as a refusal.
    try {
      load(bundle);
    } catch (const SyncError& error) {
      EXPECT_EQ(error.kind(), SyncError::Case::configuration);
      // This holds only while nothing has been loaded successfully in the same test, since an
      // accepted bundle leaves its container behind.
      EXPECT_TRUE(fs::is_empty(root_)) << "a refused bundle created files";
      return error.message();
    }
    // Reached only when load returned normally. The empty result then also differs from the
    // expected message, so the caller's check fails too and prints the row's name.
    ADD_FAILURE() << "the bundle was accepted";
    return {};
  }

  // All rows run against the same root, so a row that left files behind would make the emptiness
  // check of the later rows fail as well.
  void expectRefusals(const std::vector<RefusalCase>& cases) const {
    for (const RefusalCase& c : cases) {
      EXPECT_EQ(refusal(bundleWith(c.changes)), c.message) << c.name;
    }
  }

  static mode_t modeOf(const fs::path& path) {
    // Zeroed first, so that a failed stat yields mode 0 instead of an indeterminate value.
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // Drops the file-type bits and keeps the permission, set-id and sticky bits: a folder with
    // st_mode 040700 gives 0700.
    return status.st_mode & 07777;
  }

  fs::path root_;
};

TEST_F(SettingsTest, EachFaultGivesItsMessage) {
  // The message shows which group of rules a fault belongs to. A query, fragment, user or wrong
  // path in the API URL falls under the mode and URL message, but an http scheme or a missing host
  // falls under the staging message. In the route rows, json{{"api.vantrel.test", 0}} is an object
  // with one member, because a braced list of pairs that start with a string becomes a JSON
  // object.
  expectRefusals({
      {"mode missing", {{"VantrelMode", std::nullopt}}, kModeAndURL},
      {"mode capitalised", {{"VantrelMode", "Staging"}}, kModeAndURL},
      {"mode empty", {{"VantrelMode", ""}}, kModeAndURL},
      {"mode not text", {{"VantrelMode", json::array({"staging"})}}, kModeAndURL},
      {"API URL missing", {{"VantrelAPIURL", std::nullopt}}, kModeAndURL},
      {"API URL unparsable", {{"VantrelAPIURL", "https://api.vantrel.test/v 1"}}, kModeAndURL},
      {"API URL with query", {{"VantrelAPIURL", "https://api.vantrel.test/v1?x=1"}}, kModeAndURL},
      {"API URL with empty query", {{"VantrelAPIURL", "https://api.vantrel.test/v1?"}}, kModeAndURL},
      {"API URL with fragment", {{"VantrelAPIURL", "https://api.vantrel.test/v1#x"}}, kModeAndURL},
      {"API URL with user", {{"VantrelAPIURL", "https://me@api.vantrel.test/v1"}}, kModeAndURL},
      {"API URL with password", {{"VantrelAPIURL", "https://:pw@api.vantrel.test/v1"}}, kModeAndURL},
      {"API URL longer path", {{"VantrelAPIURL", "https://api.vantrel.test/api/v1"}}, kModeAndURL},
      {"API URL other version", {{"VantrelAPIURL", "https://api.vantrel.test/v2"}}, kModeAndURL},
      {"API URL two slashes", {{"VantrelAPIURL", "https://api.vantrel.test/v1//"}}, kModeAndURL},
      {"app group missing", {{"VantrelAppGroup", std::nullopt}}, kAppGroup},
      {"app group a path", {{"VantrelAppGroup", "../elsewhere"}}, kAppGroup},
      {"app group dot-dot", {{"VantrelAppGroup", ".."}}, kAppGroup},
      {"fixture mode", {{"VantrelMode", "fixture"}}, kFixture},
      {"http API", {{"VantrelAPIURL", "http://api.vantrel.test/v1"}}, kStaging},
      {"API without host", {{"VantrelAPIURL", "https:///v1"}}, kStaging},
      {"relative API", {{"VantrelAPIURL", "/v1"}}, kStaging},
      {"client id empty", {{"VantrelWorkOSClientID", ""}}, kStaging},
      {"client id missing", {{"VantrelWorkOSClientID", std::nullopt}}, kStaging},
      {"keychain group empty", {{"VantrelKeychainGroup", ""}}, kStaging},
      {"keychain group not text", {{"VantrelKeychainGroup", true}}, kStaging},
      {"callback missing", {{"VantrelCallbackURI", std::nullopt}}, kStaging},
      {"callback unparsable", {{"VantrelCallbackURI", "com.vantrel.app://call back"}}, kStaging},
      {"callback scheme without dot", {{"VantrelCallbackURI", "vantrel://callback"}}, kStaging},
      {"callback https", {{"VantrelCallbackURI", "https://vantrel.test/callback"}}, kStaging},
      {"callback without host", {{"VantrelCallbackURI", "com.vantrel.app:/callback"}}, kStaging},
      {"callback empty host", {{"VantrelCallbackURI", "com.vantrel.app:///callback"}}, kStaging},
      {"callback with query", {{"VantrelCallbackURI", "com.vantrel.app://callback?x"}}, kStaging},
      {"callback with fragment", {{"VantrelCallbackURI", "com.vantrel.app://callback#x"}}, kStaging},
      // A routing key that only half works would send the sign-in elsewhere or
      // leave a connection unverifiable.
      {"sign-in over http", {{"VantrelSignInServiceURL", "http://localhost:8443"}}, kSignInURL},
      {"sign-in with a path", {{"VantrelSignInServiceURL", "https://localhost/"}}, kSignInURL},
      {"sign-in with a user", {{"VantrelSignInServiceURL", "https://me@localhost"}}, kSignInURL},
      {"sign-in not text", {{"VantrelSignInServiceURL", 1}}, kSignInURL},
      {"relative authorities", {{"VantrelTrustedAuthorities", "authority.pem"}}, kAuthorities},
      {"authorities not text", {{"VantrelTrustedAuthorities", false}}, kAuthorities},
      {"routes a list", {{"VantrelLoopbackRoutes", json::array({"api.vantrel.test"})}}, kRoutes},
      {"route to port 0", {{"VantrelLoopbackRoutes", json{{"api.vantrel.test", 0}}}}, kRoutes},
      {"route to a text port", {{"VantrelLoopbackRoutes", json{{"api.vantrel.test", "443"}}}}, kRoutes},
      {"route of a host with a port", {{"VantrelLoopbackRoutes", json{{"api.vantrel.test:443", 8443}}}}, kRoutes},
  });
}

// A demo bundle's routing keys (each present key must have its exact form,
// or the whole bundle is refused: see EachFaultGivesItsMessage).
TEST_F(SettingsTest, RoutingKeysAreReadAsGiven) {
  const Settings routed = load(bundleWith({{"VantrelSignInServiceURL", "https://localhost:8443"},
                                           {"VantrelTrustedAuthorities", "/opt/demo/authority.pem"},
                                           {"VantrelLoopbackRoutes", json{{"api.vantrel.test", 8443}}}}));
  // Stops the test here when the URL is absent, because the next line dereferences it.
  ASSERT_TRUE(routed.serviceRouting().signInServiceURL);
  EXPECT_EQ(routed.serviceRouting().signInServiceURL->text(), "https://localhost:8443");
  EXPECT_EQ(routed.serviceRouting().trustedAuthorities, "/opt/demo/authority.pem");
  EXPECT_EQ(routed.serviceRouting().loopbackRoutes,
            (std::vector<std::pair<std::string, int>>{{"api.vantrel.test", 8443}}));
  // With none of the three keys present, the bundle is still accepted and nothing is routed.
  EXPECT_TRUE(load(bundleWith({})).serviceRouting().empty());
}

TEST_F(SettingsTest, FirstFaultWins) {
  // Each row combines faults with different messages, which pins the order of the checks: mode and
  // API URL, then app group, then fixture mode, then the staging rules. In the fourth row, the
  // http URL passes the first check because its shape is right, so the missing app group is
  // reported before the scheme.
  expectRefusals({
      {"bad mode over everything",
       {{"VantrelMode", "prod"}, {"VantrelAPIURL", "x"}, {"VantrelAppGroup", std::nullopt}},
       kModeAndURL},
      {"bad URL over missing app group",
       {{"VantrelAPIURL", "https://api.vantrel.test/v1?x"}, {"VantrelAppGroup", std::nullopt}},
       kModeAndURL},
      {"missing app group over fixture",
       {{"VantrelMode", "fixture"}, {"VantrelAppGroup", std::nullopt}},
       kAppGroup},
      {"missing app group over staging rules",
       {{"VantrelAPIURL", "http://api.vantrel.test/v1"}, {"VantrelAppGroup", std::nullopt}},
       kAppGroup},
      {"fixture over staging rules",
       {{"VantrelMode", "fixture"}, {"VantrelAPIURL", "http://h/v1"}, {"VantrelWorkOSClientID", ""}},
       kFixture},
  });
}

TEST_F(SettingsTest, ValidBundleGivesAllFieldsAndAPrivateFolder) {
  const Settings settings = load(bundleWith({}));

  EXPECT_EQ(settings.mode(), Settings::Mode::staging);
  EXPECT_EQ(settings.server().text(), "https://api.vantrel.test/v1");
  const fs::path container = root_ / kGroup;
  // For a root /tmp/settings-abc this is
  // /tmp/settings-abc/group.com.vantrel.sync/TolvoSyncV1/staging.
  EXPECT_EQ(settings.directory(), container / "TolvoSyncV1" / "staging");
  EXPECT_EQ(settings.keychainGroup(), "TEAM.com.vantrel.shared");
  EXPECT_EQ(settings.clientID(), "client_01HV");
  ASSERT_TRUE(settings.callback().has_value());
  EXPECT_EQ(settings.callback()->text(), "com.vantrel.app://callback");
  EXPECT_EQ(settings.finderPushMode(), FinderPushMode::probe);
  EXPECT_EQ(settings.finderPushTopic(), "com.vantrel.app.pushkit.fileprovider");
  // No push entitlement is configured by default, so the programs poll.
  EXPECT_EQ(settings.finderPushEnvironment(), std::nullopt);
  // Probe mode alone is not enough to use push; a push environment is needed as well.
  EXPECT_FALSE(settings.usesFinderPush());
  EXPECT_TRUE(settings.pollsFinder());

  // Checks each level that loading creates, not just the last one, since the parent folders must
  // be private too.
  for (const fs::path& folder : {container, container / "TolvoSyncV1", settings.directory()}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
  }

  // The folder now exists, and that is fine.
  EXPECT_EQ(load(bundleWith({})).directory(), settings.directory());
}

// These URLs pass the same checks as the plain ones, yet must come back without normalisation: the
// trailing slash, upper-case host, port and escapes stay. %76%31 is the escaped form of v1, so the
// path is accepted although its raw text does not end in /v1.
TEST_F(SettingsTest, ServerAndCallbackKeepTheirConfiguredText) {
  for (const char* server : {"https://api.vantrel.test/v1/", "https://API.vantrel.test:8443/v1",
                             "https://api.vantrel.test/%76%31"}) {
    EXPECT_EQ(load(bundleWith({{"VantrelAPIURL", server}})).server().text(), server);
  }
  // The scheme may contain upper case, digits and a hyphen as long as it has a dot, and a path may
  // follow the host.
  const char* callback = "com.Vantrel.App-1://Callback/path";
  EXPECT_EQ(load(bundleWith({{"VantrelCallbackURI", callback}})).callback()->text(), callback);
}

// The rows follow two rules. Push is used when the mode is not off and the environment is valid;
// polling stops only when push is used and the mode is enabled. So probe with "development" both
// uses push and polls, while enabled with "other" has no environment and falls back to polling.
TEST_F(SettingsTest, PushModeAndEnvironmentDecidePolling) {
  struct Case {
    std::optional<json> pushMode;  // none: key missing
    std::optional<json> entitlement;
    FinderPushMode mode;
    Opt environment;
    bool uses;
    bool polls;
  };
  const std::vector<Case> cases = {
      // Anything but an exact mode is off, and off ignores the entitlement.
      {std::nullopt, "production", FinderPushMode::off, std::nullopt, false, true},
      {"Enabled", "production", FinderPushMode::off, std::nullopt, false, true},
      {"on", "production", FinderPushMode::off, std::nullopt, false, true},
      {"", "production", FinderPushMode::off, std::nullopt, false, true},
      {json(2), "production", FinderPushMode::off, std::nullopt, false, true},
      {"off", "production", FinderPushMode::off, std::nullopt, false, true},
      // Probe registers but still polls.
      {"probe", "development", FinderPushMode::probe, "development", true, true},
      // Enabled stops polling only with a valid environment.
      {"enabled", "production", FinderPushMode::enabled, "production", true, false},
      {"enabled", std::nullopt, FinderPushMode::enabled, std::nullopt, false, true},
      {"enabled", "other", FinderPushMode::enabled, std::nullopt, false, true},
      {"enabled", json(true), FinderPushMode::enabled, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    json::object_t entitlements;
    // Without an entitlement the map stays empty, so the key is absent and not a JSON null.
    if (c.entitlement) entitlements[kPushEntitlement] = *c.entitlement;
    // Passing the optional through matters: none removes the "probe" that the valid keys contain,
    // so the first row really has no mode.
    const Settings settings =
        load(bundleWith({{"VantrelFinderPushMode", c.pushMode}}, std::move(entitlements)));
    // dump keeps the quotes of JSON strings, so the label tells the text "2" from the number 2.
    const std::string row = (c.pushMode ? c.pushMode->dump() : "missing") + " / " +
                            (c.entitlement ? c.entitlement->dump() : "missing");
    EXPECT_EQ(settings.finderPushMode(), c.mode) << row;
    EXPECT_EQ(settings.finderPushEnvironment(), c.environment) << row;
    EXPECT_EQ(settings.usesFinderPush(), c.uses) << row;
    EXPECT_EQ(settings.pollsFinder(), c.polls) << row;
  }
}

// A missing topic reads as an empty string, the same as an empty one, and surrounding spaces are
// not trimmed.
TEST_F(SettingsTest, PushTopicIsUsedUnchanged) {
  EXPECT_EQ(load(bundleWith({{"VantrelFinderPushTopic", ""}})).finderPushTopic(), "");
  EXPECT_EQ(load(bundleWith({{"VantrelFinderPushTopic", std::nullopt}})).finderPushTopic(), "");
  EXPECT_EQ(load(bundleWith({{"VantrelFinderPushTopic", " Topic "}})).finderPushTopic(), " Topic ");
}

TEST_F(SettingsTest, ContainerThatIsAFileGivesTheFileSystemError) {
  // Puts a regular file where the container folder belongs. The temporary stream is destroyed at
  // the end of the statement, so the file is closed before the load.
  std::ofstream(root_ / kGroup) << "not a folder";
  try {
    load(bundleWith({}));
    FAIL() << "settings created a folder inside a file";
  } catch (const SyncError&) {
    FAIL() << "the file-system error became a SyncError";
  } catch (const POSIXError& error) {
    // ENOTDIR is the system's answer when a path component is a regular file; the original errno
    // must reach the caller.
    EXPECT_EQ(error.errnoValue(), ENOTDIR);
  }
}

TEST_F(SettingsTest, DefaultContainerRootIsXdgDataHome) {
  // Must be set before Settings is constructed. The last argument replaces a value the environment
  // may already have.
  ASSERT_EQ(::setenv("XDG_DATA_HOME", root_.c_str(), 1), 0);
  // No locator is passed here, unlike in load, so the default container root is used.
  const Settings settings(bundleWith({}));
  EXPECT_EQ(settings.directory(), root_ / kGroup / "TolvoSyncV1" / "staging");
  EXPECT_TRUE(fs::is_directory(settings.directory()));
}

TEST(SettingsMode, ParsesExactlyItsRawValues) {
  EXPECT_EQ(Settings::parseMode("staging"), Settings::Mode::staging);
  EXPECT_EQ(Settings::parseMode("fixture"), Settings::Mode::fixture);
  EXPECT_EQ(rawValue(Settings::Mode::staging), "staging");
  EXPECT_EQ(rawValue(Settings::Mode::fixture), "fixture");
  // Unknown text gives no mode instead of an error: neither case nor surrounding spaces are
  // forgiven.
  for (const char* text : {"Staging", "FIXTURE", " staging", ""}) {
    EXPECT_EQ(Settings::parseMode(text), std::nullopt) << text;
  }
}

// The text must survive exactly, since turning %2F in a signature into a slash would change the
// signed request. Ports and a bracketed IPv6 host are allowed.
TEST(StorageURL, AcceptsSignedHttpsURLsUnchanged) {
  for (const char* text : {"https://storage.vantrel.test:8443/b/o?X-Sig=a%2Fb&expires=1",
                           "https://storage.vantrel.test/o", "https://[::1]:9000/o?sig"}) {
    EXPECT_EQ(Settings::storageURL(text).text(), text);
  }
}

// The scheme is matched exactly, so even HTTPS in capitals is refused. The slash variants cover an
// empty host, no host part at all and a relative URL; the last row fails on its space.
TEST(StorageURL, RefusesAnythingElse) {
  for (const char* text : {
           "http://storage.vantrel.test/o",
           "HTTPS://storage.vantrel.test/o",
           "https://user@storage.vantrel.test/o",
           "https://user:pw@storage.vantrel.test/o",
           "https://storage.vantrel.test/o#part",
           "https:///o",
           "https:/o",
           "/o?sig",
           "",
           "https://storage.vantrel.test/o o",
       }) {
    try {
      Settings::storageURL(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const SyncError& error) {
      // Compares the whole error, so the kind, the zero status, the absent service code and the
      // message must all match.
      EXPECT_EQ(error, SyncError::invalidResponse("The API returned an invalid original URL.")) << text;
    }
  }
}

}  // namespace
}  // namespace vantrel
