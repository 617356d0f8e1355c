// A signed-in account at the fake service: a configuration whose API server
// is the fake's, services that trust and route to it (the keychain in
// memory), a user with workspaces A and B, and helpers to sign in and to
// store the account record.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/keychain/memory_keychain.h"
#include "sync/account/account_mount.h"
#include "sync/account/account_services.h"
#include "sync/account/account_test_support.h"
#include "sync/account/session.h"
#include "sync/client/curl_transport.h"
#include "sync/client/sync_api.h"
#include "testing/fake_service/fake_service.h"
#include "testing/fake_service/fake_signin.h"

namespace vantrel::testing {

// Trust in `service`'s authority and routes from its three host names.
inline http::CurlSession::Options fakeNetwork(const fake::FakeService& service) {
  http::CurlSession::Options options;
  options.extraCertificateAuthorities = service.certificateAuthorityFile();
  for (const fake::FakeHost host : {fake::FakeHost::api, fake::FakeHost::signIn, fake::FakeHost::storage}) {
    options.loopbackRoutes.push_back({std::string(fake::hostName(host)), service.port()});
  }
  return options;
}

// A client of `settings`' API server whose tokens come from the session of
// `settings` and `services`.
inline SyncAPI sessionAPI(const Settings& settings, const AccountServices& services) {
  const Session session(settings, services);
  return SyncAPI(settings.server(),
                 [session](const std::optional<std::string>& rejected, std::stop_token stop) {
                   return session.token(rejected, {}, std::move(stop));
                 },
                 std::make_shared<http::CurlTransport>(services.apiSession));
}

class FakeAccountTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    settings_.emplace(settingsFor(fake.apiURL()));
    services = AccountServices::make(keychain, fakeNetwork(fake), fake.baseURL(fake::FakeHost::signIn));
    auto state = fake.state();
    fake::signIn(*state).clientId = settings().clientID();
    state->addUser(kUserID);
    state->addWorkspace(kWorkspaceA, "Design", "design", kRootA);
    state->addWorkspace(kWorkspaceB, "Legal", "legal", kRootB);
    state->setMembership(kUserID, kWorkspaceA, fake::Role::editor);
    state->setMembership(kUserID, kWorkspaceB, fake::Role::reader);
  }

  Session session() const { return Session(settings(), services); }

  // Stores tokens the fake issued to the user: an access token valid for
  // `lifetime`, a live refresh token and `profile`.
  Tokens signIn(std::chrono::seconds lifetime = std::chrono::hours(1),
                std::optional<AccountProfile> profile = std::nullopt) {
    Tokens tokens;
    {
      auto state = fake.state();
      tokens = Tokens{fake::issueWebToken(*state, kUserID, lifetime), fake::signIn(*state).issueRefreshToken(kUserID),
                      std::move(profile)};
    }
    session().install(tokens, {});
    return tokens;
  }

  // A client of the fake's API whose tokens come from the session.
  SyncAPI api() const { return sessionAPI(settings(), services); }

  // The catalog the fake reports now, stored as a new account record.
  AccountMount installAccount() {
    const AccountMount account(settings(), api().workspaceCatalog({}), std::nullopt);
    account.install(settings(), {});
    return account;
  }

  // How many requests reached the fake at `host` with `method` on paths
  // matching `pathPattern`.
  std::size_t requestsTo(fake::FakeHost host, std::string_view method, const std::string& pathPattern) const {
    return fake.requests(host, method, pathPattern).size();
  }

  fake::FakeService fake;
  std::shared_ptr<keychain::MemoryKeychain> keychain = std::make_shared<keychain::MemoryKeychain>();
  AccountServices services;
};

}  // namespace vantrel::testing
