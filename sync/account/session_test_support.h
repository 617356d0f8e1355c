// Fixtures of the session and network tests: a loopback HTTPS server that
// plays the sign-in service, the API host and an outside picture host;
// services that trust and route to it; access tokens with a chosen expiry;
// and a configuration whose tokens live in the user's Secret Service.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/manual_clock.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "sync/account/account_services.h"
#include "sync/account/account_test_support.h"
#include "sync/account/session_keychain.h"
#include "sync/account/tokens.h"
#include "testing/loopback/loopback_server.h"

namespace vantrel::testing {

inline constexpr const char* kSignInHost = "signin.vantrel.test";
inline constexpr const char* kAPIHost = "api.vantrel.test";
// Stands in for a host of pictures outside the service.
inline constexpr const char* kPictureHost = "storage.vantrel.test";

// Base64url without padding, as JSON Web Tokens write their parts.
inline std::string base64url(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      text += kDigits[(buffer >> bits) & 63];
    }
  }
  if (bits > 0) text += kDigits[(buffer << (6 - bits)) & 63];
  return text;
}

// A JSON Web Token whose payload is `payload` (unsigned: only its payload is read).
inline std::string jwtWithPayload(const std::string& payload) {
  return base64url(R"({"alg":"none"})") + "." + base64url(payload) + ".c2lnbmF0dXJl";
}

inline double secondsSinceEpoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// A token that expires `fromNow` after the real current time.
inline std::string accessTokenExpiringIn(std::chrono::seconds fromNow, const std::string& subject = "user") {
  const auto exp = static_cast<std::int64_t>(secondsSinceEpoch(std::chrono::system_clock::now() + fromNow));
  return jwtWithPayload(R"({"sub":")" + subject + R"(","exp":)" + std::to_string(exp) + "}");
}

// A successful answer of the token endpoint with these tokens, in the form the
// sign-in service sends (with members the client does not read).
inline loopback::ScriptedReply grantedReply(const Tokens& tokens) {
  auto body = json::encode(tokens);
  body["authentication_method"] = "GoogleOAuth";
  if (tokens.profile) {
    body["user"]["object"] = "user";
    body["user"]["email_verified"] = true;
  }
  return loopback::ScriptedReply::json(200, body.dump());
}

// A reply with exactly these header fields (the server adds only
// Content-Length and connection fields).
inline loopback::ScriptedReply reply(int status, std::string body, std::vector<loopback::HeaderLine> headers = {}) {
  loopback::ScriptedReply scripted;
  scripted.status = status;
  scripted.body = std::move(body);
  scripted.headers = std::move(headers);
  return scripted;
}

inline loopback::ScriptedReply refusedGrant() {
  return loopback::ScriptedReply::json(400, R"({"error":"invalid_grant","error_description":"Invalid refresh token."})");
}

// A loopback server standing in for the sign-in service and the API host,
// and services (in-memory keychain, manual clock) that reach it.
class NetworkFixture {
 public:
  NetworkFixture()
      : keychain(std::make_shared<keychain::MemoryKeychain>()),
        services(AccountServices::make(keychain, network(), std::string("https://") + kSignInHost, clock)) {}

  http::CurlSession::Options network() const {
    http::CurlSession::Options options;
    options.extraCertificateAuthorities = certificates.authorityFile();
    options.loopbackRoutes = {{kSignInHost, server.port()}, {kAPIHost, server.port()}, {kPictureHost, server.port()}};
    return options;
  }

  // The requests received on `path` (without query), in order.
  std::vector<loopback::RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<loopback::RecordedRequest> found;
    for (auto& request : server.requests()) {
      if (request.path() == path) found.push_back(request);
    }
    return found;
  }

  loopback::TestCertificates certificates;
  loopback::LoopbackServer server{certificates};
  ManualClock clock;
  std::shared_ptr<keychain::MemoryKeychain> keychain;
  AccountServices services;
};

// A configuration whose sign-in item lives in the user's Secret Service (the
// private keyring of scripts/keyring-session). Skips without a session bus;
// with one, the Secret Service must answer.
class KeyringTest : public AccountTest {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "No D-Bus session, so no Secret Service: run under "
                      "`dbus-run-session -- scripts/keyring-session ctest -L account` (scripts/test does).";
    }
    AccountTest::SetUp();
    // A server of its own per test process, so that test programs running
    // in parallel on one keyring never address the same item.
    settings_.emplace(settingsFor("https://api.vantrel.test:" + std::to_string(1024 + ::getpid() % 60000) + "/v1"));
  }
  void TearDown() override {
    if (usedKeyring_) keychain::SecretServiceKeychain().remove(Keychain::of(settings(), nullptr).query(), {});
    if (settings_) AccountTest::TearDown();
  }

  // Services on the Secret Service whose sign-in service is `signInURL`,
  // reached through `network`. The keyring connection does not survive a
  // fork: a forked child may call this only when its parent has not used the
  // keyring before the fork.
  AccountServices keyringServices(const http::CurlSession::Options& network, const std::string& signInURL) {
    usedKeyring_ = true;
    return AccountServices::make(std::make_shared<keychain::SecretServiceKeychain>(), network, signInURL);
  }

 private:
  bool usedKeyring_ = false;
};

}  // namespace vantrel::testing
