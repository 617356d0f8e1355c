// The session against the user's Secret Service (the private keyring of
// scripts/keyring-session) and the fake service's sign-in endpoint.
#include <gtest/gtest.h>

#include <chrono>

#include "sync/account/fake_account_test_support.h"
#include "sync/account/session.h"
#include "sync/account/session_test_support.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// The absent fields must come back from the keyring still absent.
const AccountProfile kProfileWithoutFamilyName{"Ada", std::nullopt, "ada@example.com", std::nullopt};

class SessionKeyringTest : public testing::KeyringTest {
 protected:
  // Each call builds a new Session, so what one step sees of an earlier one has come through the
  // keyring or the configuration folder.
  Session session(const Settings& of) {
    return Session(of, keyringServices(testing::fakeNetwork(fake), fake.baseURL(fake::FakeHost::signIn)));
  }
  Session session() { return session(settings()); }
  // Tokens the fake issued, with an access token valid for `lifetime`.
  Tokens issued(std::chrono::seconds lifetime, std::optional<AccountProfile> profile = std::nullopt) {
    auto state = fake.state();
    state->addUser(testing::kUserID);
    // The session identifies itself with the client id of its settings, so the fake is given the
    // same one.
    fake::signIn(*state).clientId = settings().clientID();
    return Tokens{fake::issueWebToken(*state, testing::kUserID, lifetime),
                  fake::signIn(*state).issueRefreshToken(testing::kUserID), std::move(profile)};
  }
  std::size_t tokenRequests() { return fake::signIn(*fake.state()).requestCount; }

  fake::FakeService fake;
};

TEST_F(SessionKeyringTest, KeepsTheTokensInTheSecretService) {
  const Tokens tokens = issued(1h, kProfileWithoutFamilyName);
  session().install(tokens, {});
  // The token has an hour left and the profile is present, so even with a profile required nothing
  // is renewed; the request count of 0 below confirms it.
  EXPECT_EQ(session().tokens(std::nullopt, {}, true, {}), tokens);
  EXPECT_EQ(session(settingsFor("https://api.vantrel.test/v1/")).keychain().read({}), std::nullopt)
      << "another server has its own item";

  session().beginSignOut({});
  session().finishSignOut({});
  EXPECT_EQ(session().keychain().read({}), std::nullopt);
  EXPECT_EQ(tokenRequests(), 0u);
}

TEST_F(SessionKeyringTest, ARenewalReplacesTheStoredTokens) {
  // Ten seconds left already counts as needing a refresh.
  const Tokens expiring = issued(10s);
  session().install(expiring, {});
  const Tokens renewed = session().tokens(std::nullopt, {}, false, {});
  EXPECT_NE(renewed.refreshToken, expiring.refreshToken);
  EXPECT_EQ(session().keychain().read({}), renewed);
  // The renewed token is now the stored one and is returned as it is, so the count stays at 1.
  EXPECT_EQ(session().token(std::nullopt, {}, {}), renewed.accessToken);
  EXPECT_EQ(tokenRequests(), 1u);
}

TEST_F(SessionKeyringTest, ARefusedRenewalDeletesTheItemOnlyForAnExpiredOrRejectedToken) {
  Tokens unknownRefresh = issued(1h);
  // The access token keeps its hour, so expiry plays no part and only the renewal can be refused.
  unknownRefresh.refreshToken = "rt-revoked";

  session().install(unknownRefresh, {});
  testing::expectSyncError([&] { session().tokens(std::nullopt, {}, true, {}); }, SyncError::signInRequired());
  EXPECT_EQ(session().keychain().read({}), unknownRefresh) << "a missing profile does not cost the sign-in";

  // The same tokens, now reported as rejected: this refusal does cost the item.
  testing::expectSyncError([&] { session().token(unknownRefresh.accessToken, {}, {}); }, SyncError::signInRequired());
  EXPECT_EQ(session().keychain().read({}), std::nullopt);
  // One request for each of the two calls, so a refusal is not retried.
  EXPECT_EQ(tokenRequests(), 2u);
}

}  // namespace
}  // namespace vantrel
