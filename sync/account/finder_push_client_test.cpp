/*
 * Checks the client from two sides. Most tests queue replies on a scripted loopback server and
 * compare the recorded requests with what the client should have sent, including cases where
 * nothing may be sent. The last test signs in at the fake service and looks at the registrations
 * it keeps after a PUT and a DELETE. A scripted test has to queue its replies before the call that
 * consumes them, and the installation file in the test's folder carries the id from one client to
 * the next.
 */
#include "sync/account/finder_push_client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fileprovider/in_memory_manager.h"
#include "sync/account/fake_account_test_support.h"
#include "sync/account/session_test_support.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/sync_error.h"
#include "testing/fake_service/fake_push.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using loopback::ScriptedReply;
using ServiceCode = SyncError::ServiceCode;

// The client compares domain identifiers only for equality and copies them into the body, so their
// inner form plays no part here.
constexpr const char* kAccountDomain = "vantrel-account-5f3a";
constexpr const char* kLegacyDomain = "tolvo-v1-staging-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kPushToken = "9f86d081884c7d659a2feaa0c55ad015";
constexpr const char* kWorkingSet = "NSFileProviderWorkingSetContainerItemIdentifier";

ScriptedReply noContent() { return testing::reply(204, ""); }

// Registers both domains up front, because registerToken sends nothing for a domain the manager
// does not list.
class FinderPushClientTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    manager->registerDomain({kAccountDomain, "Vantrel"});
    manager->registerDomain({kLegacyDomain, "Design"});
  }

  // Builds a fresh client on each call, so anything two calls share comes from the manager, the
  // services or the configuration folder, not from a client's memory.
  FinderPushClient client(const std::string& domain, const std::optional<AccountMount>& account,
                          const std::optional<Mount>& legacy = std::nullopt) const {
    return FinderPushClient(settings(), domain, account, legacy, manager, net.services);
  }
  // Makes a new record on each call; a test that compares the sessionID therefore keeps one record
  // and passes it to the client.
  AccountMount account(const std::optional<Mount>& adopting = std::nullopt) const {
    return AccountMount(settings(), testing::sampleCatalog(), adopting);
  }
  Mount legacy() const {
    return Mount(testing::kUserID, testing::workspace(testing::kWorkspaceA, testing::kRootA), settings().server());
  }
  fs::path installationFile() const { return directory() / "finder-push-installation"; }
  // The installation id as stored: a JSON string of the upper-case UUID.
  std::string installation() const {
    const std::string text = testing::readText(installationFile());
    return json::Json::parse(text).get<std::string>();
  }
  // Needs at least one recorded request, since it takes the last one.
  json::Json lastBody() const { return json::Json::parse(net.server.requests().back().body); }

  testing::NetworkFixture net;
  std::shared_ptr<fp::InMemoryManager> manager = std::make_shared<fp::InMemoryManager>();
  const FinderPushClient::Authorization authorization = [](std::stop_token) { return std::string("push-bearer"); };
};

TEST_F(FinderPushClientTest, RegistersAnAccountDomain) {
  const AccountMount record = account();
  net.server.enqueue(noContent());
  client(kAccountDomain, record).registerToken(kPushToken, "production", authorization, {});

  const auto requests = net.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/v1/file-provider/push-registrations");
  EXPECT_EQ(requests[0].header("Host"), "api.vantrel.test");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer push-bearer");
  EXPECT_EQ(requests[0].headerCount("Idempotency-Key"), 0u);

  const std::string id = installation();
  // The id is random, so its form is checked here and its value is then expected in the body.
  EXPECT_TRUE(Uuid::parse(id));
  EXPECT_EQ(id, testing::upper(id));
  // Compares the whole object, so a stray key fails too: without an adopted or legacy workspace,
  // neither legacyWorkspaceId nor workspaceId may appear.
  EXPECT_EQ(lastBody(), (json::Json{{"installation", id},
                                    {"mountSession", record.sessionID().upper()},
                                    {"domain", kAccountDomain},
                                    {"token", kPushToken},
                                    {"topic", ""},
                                    {"environment", "production"},
                                    {"workingSet", kWorkingSet}}));
}

TEST_F(FinderPushClientTest, NamesTheLegacyWorkspaceOfEachKindOfDomain) {
  // One reply for each of the four registrations below.
  for (int i = 0; i < 4; ++i) net.server.enqueue(noContent());

  // Without an account record there is no sessionID, so the installation id stands in as mount
  // session, and the workspace is sent under both keys.
  client(kLegacyDomain, std::nullopt, legacy()).registerToken(kPushToken, "development", authorization, {});
  const std::string id = installation();
  json::Json body = lastBody();
  EXPECT_EQ(body["mountSession"], id);
  EXPECT_EQ(body["legacyWorkspaceId"], testing::kWorkspaceA);
  EXPECT_EQ(body["workspaceId"], testing::kWorkspaceA);

  // The workspace now comes from the account record. Having a record also makes the domain not
  // single-workspace, which is why workspaceId disappears.
  const AccountMount adopted = account(legacy());
  client(kLegacyDomain, adopted).registerToken(kPushToken, "development", authorization, {});
  body = lastBody();
  EXPECT_EQ(body["mountSession"], adopted.sessionID().upper());
  EXPECT_EQ(body["legacyWorkspaceId"], testing::kWorkspaceA);
  EXPECT_FALSE(body.contains("workspaceId"));

  client(kAccountDomain, account(), legacy()).registerToken(kPushToken, "development", authorization, {});
  body = lastBody();
  EXPECT_EQ(body["legacyWorkspaceId"], testing::kWorkspaceA) << "the legacy record's, as the account adopted none";
  EXPECT_FALSE(body.contains("workspaceId"));

  // With neither an adopted workspace nor a legacy record, the key is left out of the body
  // altogether.
  client(kAccountDomain, account()).registerToken(kPushToken, "development", authorization, {});
  EXPECT_FALSE(lastBody().contains("legacyWorkspaceId"));
  EXPECT_EQ(body["installation"], id) << "later registrations reuse the installation";
}

TEST_F(FinderPushClientTest, SendsNothingForAnUnlistedDomainOrBeforeTheFirstRegistration) {
  // No reply is queued in this test. The removal finds no installation file, and must return
  // without making one.
  client(kAccountDomain, account()).unregister(kPushToken, authorization, {});
  EXPECT_FALSE(fs::exists(installationFile()));

  client("vantrel-account-removed", account()).registerToken(kPushToken, "production", authorization, {});
  EXPECT_TRUE(fs::exists(installationFile())) << "the installation is made before the domain is looked up";
  // Covers both calls above: the early removal and the registration of the unlisted domain.
  EXPECT_TRUE(net.server.requests().empty());
}

TEST_F(FinderPushClientTest, RemovesARegistration) {
  net.server.enqueue(noContent());
  net.server.enqueue(noContent());
  net.server.enqueue(noContent());
  const AccountMount record = account();
  client(kAccountDomain, record).registerToken(kPushToken, "production", authorization, {});
  // The domain is taken off the manager's list first, to show that a removal does not depend on
  // the list as a registration does.
  manager->removeDomain({kAccountDomain, "Vantrel"}, fp::DomainRemovalMode::removeAll, {});

  client(kAccountDomain, record).unregister(std::nullopt, authorization, {});
  EXPECT_EQ(net.server.requests().back().method, "DELETE");
  // Without a token the body has just these three keys; environment, topic and working set belong
  // to registrations.
  EXPECT_EQ(lastBody(), (json::Json{{"installation", installation()},
                                    {"mountSession", record.sessionID().upper()},
                                    {"domain", kAccountDomain}}));
  client(kAccountDomain, record).unregister(kPushToken, authorization, {});
  EXPECT_EQ(lastBody()["token"], kPushToken);
  // The three keys of the removal above plus the token.
  EXPECT_EQ(lastBody().size(), 4u);
}

TEST_F(FinderPushClientTest, AcceptsOnly204) {
  // The expected code follows from the status, not from the reply's body: the 403 row has an empty
  // object and still gives forbidden. The 200 row shows that other successes are refused as well,
  // and the 302 row carries a Location that must not be followed.
  const struct {
    ScriptedReply reply;
    int status;
    ServiceCode code;
  } cases[] = {
      {ScriptedReply::json(200, "{}"), 200, ServiceCode::temporary_failure},
      {ScriptedReply::json(401, R"({"code":"invalid_token","message":"x"})"), 401, ServiceCode::invalid_token},
      {ScriptedReply::json(403, "{}"), 403, ServiceCode::forbidden},
      {ScriptedReply::json(500, "{}"), 500, ServiceCode::temporary_failure},
      {testing::reply(302, "", {{"Location", "https://api.vantrel.test/elsewhere"}}), 302,
       ServiceCode::temporary_failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    net.server.enqueue(c.reply);
    testing::expectSyncError(
        [&] { client(kAccountDomain, account()).registerToken(kPushToken, "production", authorization, {}); },
        SyncError::api(c.status, c.code, "Finder push registration returned HTTP " + std::to_string(c.status) + "."));
  }
  // Five cases, five requests: a retry or a followed redirect would raise the count.
  EXPECT_EQ(net.server.requests().size(), 5u) << "no retry";
}

TEST_F(FinderPushClientTest, SendsNothingWhenTheTokenOrTheInstallationCannotBeHad) {
  // Throws after the installation id is settled but before the transport is used, so the error
  // reaches the caller unchanged and no request is recorded.
  const FinderPushClient::Authorization refusing = [](std::stop_token) -> std::string {
    throw SyncError::signInRequired();
  };
  testing::expectSyncError(
      [&] { client(kAccountDomain, account()).registerToken(kPushToken, "production", refusing, {}); },
      SyncError::signInRequired());

  // Valid JSON holding a string that is no UUID, so it is the decoding of the id that fails.
  testing::writeText(installationFile(), R"("not-a-uuid")");
  EXPECT_THROW(client(kAccountDomain, account()).registerToken(kPushToken, "production", authorization, {}),
               DecodingError);
  // A removal treats only a missing file as "never registered"; one that cannot be decoded is an
  // error here too.
  EXPECT_THROW(client(kAccountDomain, account()).unregister(std::nullopt, authorization, {}), DecodingError);
  EXPECT_TRUE(net.server.requests().empty());
}

// ---- Against the fake service ------------------------------------------------

class PushRegistrationTest : public testing::FakeAccountTest {};

TEST_F(PushRegistrationTest, TheServiceKeepsAndDropsTheRegistration) {
  // Must precede installAccount, which fetches the catalog with a token from this session.
  signIn();
  const AccountMount record = installAccount();
  const auto manager = std::make_shared<fp::InMemoryManager>();
  // The manager has to list the same identifier the client is given below, or the registration
  // would silently send nothing.
  manager->registerDomain(record.domain(settings().mode()));
  const Session tokens = session();
  // Holds `tokens` by reference, so the session must outlive each use of this function.
  const FinderPushClient::Authorization bearer = [&](std::stop_token stop) {
    return tokens.token(std::nullopt, {}, stop);
  };
  const FinderPushClient client(settings(), record.domain(settings().mode()).identifier, record, std::nullopt,
                                manager, services);

  client.registerToken(kPushToken, "production", bearer, {});
  {
    // The reference points into the fake's state; both end with this block, before the removal
    // changes the list.
    auto state = fake.state();
    const auto& registrations = fake::pushRegistrations(*state).registrations;
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].userId, testing::kUserID);
    EXPECT_EQ(registrations[0].body.mountSession, record.sessionID());
    EXPECT_EQ(registrations[0].body.token, kPushToken);
  }
  // No token is given, so installation, mount session and domain are enough for the service to
  // find the entry.
  client.unregister(std::nullopt, bearer, {});
  EXPECT_TRUE(fake::pushRegistrations(*fake.state()).registrations.empty());
}

}  // namespace
}  // namespace vantrel
