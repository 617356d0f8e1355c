/*
 * Drives Session against a scripted HTTP server and an in-memory keychain, and checks three
 * things: what a call returns or throws, what the item holds afterwards, and how many requests
 * went out. store() and stored() reach the keychain directly, so a case can set up and inspect the
 * item without using the session under test. A reply must be queued before the call that needs it,
 * and failWith() makes a chosen keychain operation fail. Sessions are built afresh for each step,
 * so state passes between steps only through the keychain and the configuration folder.
 */
#include "sync/account/session.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/keychain/keychain_error.h"
#include "sync/account/session_test_support.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using keychain::MemoryKeychain;
using loopback::ScriptedReply;
using ServiceCode = SyncError::ServiceCode;

const AccountProfile kProfile{"Ada", "Lovelace", "ada@example.com", std::nullopt};

class SessionTest : public testing::AccountTest {
 protected:
  Session session() const { return Session(settings(), net.services); }
  // Taken from the session's own query(), so the helpers address the item the session uses.
  keychain::ItemAddress item() const { return session().keychain().query(); }

  void store(const Tokens& tokens) { net.keychain->write(item(), bytesOf(encodeTokens(tokens)), {}); }
  // peek() does not count as a read, so this can be called before a check on the number of reads.
  // An item that is not data also comes back as none here.
  std::optional<Tokens> stored() const {
    const auto found = net.keychain->peek(item());
    if (found.kind != keychain::ReadResult::Kind::found) return std::nullopt;
    return decodeTokens(textOf(found.data));
  }
  // Counts from the start of the test and includes code exchanges, which are sent to the same
  // path.
  std::size_t refreshes() const { return net.requestsTo(WorkOS::kTokenPath).size(); }

  testing::NetworkFixture net;
  // `valid` lacks only a profile and `expiring` lacks only time, so each can set off one renewal
  // rule by itself. `renewedTokens` differs from both in its access token and its refresh token,
  // which makes a replacement visible.
  const Tokens valid{testing::accessTokenExpiringIn(1h), "refresh-1", std::nullopt};
  const Tokens expiring{testing::accessTokenExpiringIn(10s), "refresh-1", kProfile};
  const Tokens renewedTokens{testing::accessTokenExpiringIn(2h, "renewed"), "refresh-2", kProfile};
};

TEST_F(SessionTest, AddressesOneItemPerClientAndServer) {
  const Session current = session();
  const Keychain& keychain = current.keychain();
  EXPECT_EQ(keychain.group, "TEAM.com.vantrel.shared");
  EXPECT_EQ(keychain.service, "TolvoSyncV1.client_01HV.https://api.vantrel.test/v1");
  EXPECT_EQ(keychain.query(), (keychain::ItemAddress{"TEAM.com.vantrel.shared", keychain.service, "session"}));
  // The server text enters the name as written, so a trailing slash alone makes another item.
  EXPECT_EQ(Session(settingsFor("https://api.vantrel.test/v1/"), net.services).keychain().service,
            "TolvoSyncV1.client_01HV.https://api.vantrel.test/v1/");
  EXPECT_EQ(session().lock().url(), directory() / "session.lock");
}

// Each row gives the stored tokens, the arguments and the answer of the sign-in service, then the
// outcome. The two refusals that delete the item stand beside the one for a missing profile, which
// keeps it: there the access token itself is still good.
TEST_F(SessionTest, DecidesWhenToRenewAndWhatARefusalCosts) {
  enum class Answer { granted, refused, unavailable, unexpected };
  const struct {
    const char* what;
    Tokens stored;
    std::optional<std::string> rejected;
    bool requireProfile;
    std::optional<Answer> answer;  // none: no renewal expected
    std::optional<SyncError> error;
    // Looked at only when an error is thrown; a call that succeeds is checked against the expected
    // tokens instead.
    bool itemKept;
  } cases[] = {
      {"valid token", valid, std::nullopt, false, std::nullopt, std::nullopt, true},
      {"expiring token", expiring, std::nullopt, false, Answer::granted, std::nullopt, true},
      {"the stored token was rejected", valid, valid.accessToken, false, Answer::granted, std::nullopt, true},
      {"another token was rejected", valid, "older.access.token", false, std::nullopt, std::nullopt, true},
      {"profile required and missing", valid, std::nullopt, true, Answer::granted, std::nullopt, true},
      {"profile required and present", Tokens{valid.accessToken, "r", kProfile}, std::nullopt, true, std::nullopt,
       std::nullopt, true},
      {"expiring token, renewal refused", expiring, std::nullopt, false, Answer::refused, SyncError::signInRequired(),
       false},
      {"rejected token, renewal refused", valid, valid.accessToken, false, Answer::refused,
       SyncError::signInRequired(), false},
      {"missing profile, renewal refused", valid, std::nullopt, true, Answer::refused, SyncError::signInRequired(),
       true},
      {"expiring token, service unavailable", expiring, std::nullopt, false, Answer::unavailable,
       SyncError::api(503, ServiceCode::temporary_failure, "Sign-in service temporarily unavailable."), true},
      {"expiring token, unexpected answer", expiring, std::nullopt, false, Answer::unexpected,
       SyncError::invalidResponse("WorkOS could not complete authentication (HTTP 404)."), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Overwrites what the row before left, be it other tokens or no item, so the rows do not
    // depend on each other.
    store(c.stored);
    // The count runs on across rows, so each row is measured by its difference.
    const std::size_t before = refreshes();
    if (c.answer == Answer::granted) net.server.enqueue(testing::grantedReply(renewedTokens));
    if (c.answer == Answer::refused) net.server.enqueue(testing::refusedGrant());
    if (c.answer == Answer::unexpected) net.server.enqueue(ScriptedReply::json(404, "{}"));
    if (c.answer == Answer::unavailable) {
      // One reply for each attempt of a renewal against an unavailable service. A reply too many
      // would stay queued and answer a later row.
      for (int i = 0; i < 3; ++i) net.server.enqueue(ScriptedReply::json(503, "{}"));
    }
    try {
      const Tokens result = session().tokens(c.rejected, {}, c.requireProfile, {});
      EXPECT_FALSE(c.error) << "no error thrown";
      // Without an answer no renewal is due and the stored tokens come back; with one, both the
      // result and the item must be the renewed tokens.
      const Tokens& expected = c.answer ? renewedTokens : c.stored;
      EXPECT_EQ(result, expected);
      EXPECT_EQ(stored(), expected);
    } catch (const SyncError& error) {
      ASSERT_TRUE(c.error) << error.description();
      EXPECT_TRUE(error == *c.error) << error.description();
      EXPECT_EQ(stored(), c.itemKept ? std::optional<Tokens>(c.stored) : std::nullopt);
    }
    // No renewal sends 0 requests, an unavailable service 3, and the other answers 1: neither the
    // refusal nor the 404 is tried again.
    const std::size_t expectedRequests = !c.answer ? 0 : c.answer == Answer::unavailable ? 3 : 1;
    ASSERT_EQ(refreshes(), before + expectedRequests);
    // Without a renewal there may be no request at all, and back() needs one. After retries this
    // looks at the last of the three.
    if (c.answer) {
      EXPECT_EQ(json::Json::parse(net.requestsTo(WorkOS::kTokenPath).back().body)["refresh_token"],
                c.stored.refreshToken);
    }
  }
}

TEST_F(SessionTest, AnItemDeletedByARefusalMeansSignedOut) {
  store(expiring);
  net.server.enqueue(testing::refusedGrant());
  testing::expectSyncError([&] { session().token(std::nullopt, {}, {}); }, SyncError::signInRequired());
  // No second reply is queued: this call finds no item and fails before it would send anything, so
  // the count stays at 1.
  testing::expectSyncError([&] { session().token(std::nullopt, {}, {}); }, SyncError::signInRequired());
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(SessionTest, TokenGivesTheAccessTokenOnly) {
  store(valid);
  EXPECT_EQ(session().token(std::nullopt, {}, {}), valid.accessToken);
}

TEST_F(SessionTest, RunsTheCallersCheckUnderTheLockBeforeReadingTheItem) {
  store(valid);
  bool lockHeld = false;
  // A start value that fails the check below if the callback never runs.
  std::size_t readsBefore = 99;
  const Session::Validation check = [&] {
    const int fd = ::open((directory() / "session.lock").c_str(), O_RDWR);
    // flock() locks belong to the open file, so this second descriptor conflicts with the
    // session's even within one process. LOCK_NB is essential: a blocking call would wait for a
    // lock that is held until this very callback returns.
    lockHeld = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0) ::close(fd);
    readsBefore = net.keychain->calls(MemoryKeychain::Operation::read);
  };
  EXPECT_EQ(session().tokens(std::nullopt, check, false, {}), valid);
  EXPECT_TRUE(lockHeld);
  EXPECT_EQ(readsBefore, 0u);

  const auto refusing = [] { throw SyncError::expiredAnchor(); };
  testing::expectSyncError([&] { session().tokens(std::nullopt, refusing, false, {}); }, SyncError::expiredAnchor());
  // Still the one read of the first call: the refusing check ended the second before it reached
  // the item.
  EXPECT_EQ(net.keychain->calls(MemoryKeychain::Operation::read), 1u);
}

TEST_F(SessionTest, NoItemMeansSignInRequired) {
  // With no item there is no refresh token to send, so even a required profile leads to no
  // request.
  testing::expectSyncError([&] { session().tokens(std::nullopt, {}, true, {}); }, SyncError::signInRequired());
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(SessionTest, APendingSignOutBlocksEveryTokenRequestAndInstallation) {
  store(valid);
  session().beginSignOut({});
  EXPECT_TRUE(session().signOutPending());
  EXPECT_TRUE(std::filesystem::exists(directory() / "sign-out-pending"));
  EXPECT_EQ(std::filesystem::file_size(directory() / "sign-out-pending"), 0u);

  // Stays false: the marker is tested before the caller's check runs.
  bool checked = false;
  const auto check = [&] { checked = true; };
  for (const bool requireProfile : {false, true}) {
    testing::expectSyncError([&] { session().tokens(std::nullopt, check, requireProfile, {}); },
                             SyncError::signInRequired());
  }
  testing::expectSyncError([&] { session().token(valid.accessToken, check, {}); }, SyncError::signInRequired());
  testing::expectSyncError([&] { session().install(renewedTokens, {}); }, SyncError::signInRequired());
  EXPECT_FALSE(checked);
  // Starting the sign-out only blocks the item; it is finishSignOut() that deletes it.
  EXPECT_EQ(stored(), valid);
  EXPECT_EQ(net.keychain->calls(MemoryKeychain::Operation::read), 0u);

  session().finishSignOut({});
  EXPECT_FALSE(session().signOutPending());
  EXPECT_EQ(stored(), std::nullopt);
  testing::expectSyncError([&] { session().tokens(std::nullopt, {}, false, {}); }, SyncError::signInRequired());
  // Once the marker is gone a new sign-in can be stored with no further step.
  session().install(renewedTokens, {});
  EXPECT_EQ(stored(), renewedTokens);
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(SessionTest, AMarkerWhoseExistenceCannotBeDeterminedCountsAsPending) {
  store(valid);
  // A marker that is a link to itself: its status fails with ELOOP.
  std::filesystem::create_symlink("sign-out-pending", directory() / "sign-out-pending");
  // Doubt counts as pending. A test that took a failed status for absence would hand out the
  // stored token here.
  EXPECT_TRUE(session().signOutPending());
  testing::expectSyncError([&] { session().tokens(std::nullopt, {}, false, {}); }, SyncError::signInRequired());
  EXPECT_EQ(net.keychain->calls(MemoryKeychain::Operation::read), 0u);
}

TEST_F(SessionTest, FinishingASignOutWithoutItsMarkerDeletesTheItemThenFails) {
  store(valid);
  // The item is deleted before the marker is removed, so ENOENT for the missing marker arrives
  // when the tokens are already gone.
  const auto error = testing::errorOf<POSIXError>([&] { session().finishSignOut({}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errnoValue(), ENOENT);
  EXPECT_EQ(stored(), std::nullopt);
  session().beginSignOut({});
  session().finishSignOut({});  // no item is no error
  EXPECT_FALSE(session().signOutPending());
}

TEST_F(SessionTest, AFailedDeletionKeepsTheMarker) {
  store(valid);
  session().beginSignOut({});
  // The deletion fails before the marker's removal is reached, so tokens() stays blocked and the
  // sign-out can be finished later.
  net.keychain->failWith(MemoryKeychain::Operation::remove, keychain::errSecInteractionNotAllowed);
  const auto error = testing::errorOf<keychain::KeychainError>([&] { session().finishSignOut({}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "NSOSStatusErrorDomain");
  EXPECT_EQ(error->status(), keychain::errSecInteractionNotAllowed);
  EXPECT_TRUE(session().signOutPending());
}

TEST_F(SessionTest, InstallReplacesTheTokensUnexamined) {
  // No expiry can be read from this access token, yet it is stored, since install() does not look
  // inside.
  const Tokens odd{"not-a-jwt", "r", std::nullopt};
  session().install(odd, {});
  EXPECT_EQ(stored(), odd);
  // A missing profile is left out of the JSON, not written as null.
  EXPECT_EQ(textOf(net.keychain->peek(item()).data), R"({"access_token":"not-a-jwt","refresh_token":"r"})");
  session().install(valid, {});
  EXPECT_EQ(stored(), valid);
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(SessionTest, ReportsKeychainFaultsAsTheyAre) {
  net.keychain->storeNotData(item());
  testing::expectSyncError([&] { session().token(std::nullopt, {}, {}); },
                           SyncError::invalidResponse("The sign-in saved in the keyring is invalid."));

  // Valid JSON that lacks the refresh token: the decoder's error passes through unchanged, unlike
  // that of an item that is not data.
  net.keychain->write(item(), bytesOf(R"({"access_token":"a"})"), {});
  EXPECT_THROW(session().token(std::nullopt, {}, {}), DecodingError);

  store(valid);
  net.keychain->failWith(MemoryKeychain::Operation::read, keychain::errSecNotAvailable);
  const auto error = testing::errorOf<keychain::KeychainError>([&] { session().token(std::nullopt, {}, {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status(), keychain::errSecNotAvailable);
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(SessionTest, ARefusedRenewalWhoseDeletionFailsReportsTheDeletion) {
  store(expiring);
  net.server.enqueue(testing::refusedGrant());
  net.keychain->failWith(MemoryKeychain::Operation::remove, keychain::errSecInteractionNotAllowed);
  // The failed deletion takes the place of signInRequired, and the item survives with its expiring
  // token.
  const auto error = testing::errorOf<keychain::KeychainError>([&] { session().token(std::nullopt, {}, {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status(), keychain::errSecInteractionNotAllowed);
  EXPECT_EQ(stored(), expiring);
}

TEST_F(SessionTest, ARenewalThatCannotBeStoredFails) {
  store(expiring);
  net.server.enqueue(testing::grantedReply(renewedTokens));
  // The service grants new tokens but they cannot be saved. The caller gets the keychain's error
  // and not the tokens, and the item keeps the old refresh token.
  net.keychain->failWith(MemoryKeychain::Operation::write, keychain::errSecInteractionNotAllowed);
  EXPECT_THROW(session().token(std::nullopt, {}, {}), keychain::KeychainError);
  EXPECT_EQ(stored(), expiring);
}

TEST_F(SessionTest, ConcurrentCallersOfOneProcessShareOneRenewal) {
  AccountServices services = net.services;
  // The stall below takes real time, so these callers run on the system clock instead of the
  // fixture's.
  services.clock = &Clock::system();
  store(expiring);
  ScriptedReply slow = testing::grantedReply(renewedTokens);
  // Keeps the first renewal under way long enough for the other callers to queue on the lock.
  slow.stallBeforeHead = 300ms;
  net.server.enqueue(slow);
  // Not meant to be used. Were a second renewal sent, it would succeed with another token and show
  // up in the results and in the count.
  net.server.enqueue(testing::grantedReply(Tokens{"second.renewal.token", "refresh-3", std::nullopt}));

  // Sized up front: each thread writes its own element and the vector does not grow, so no lock is
  // needed.
  std::vector<std::string> results(4);
  {
    // The jthreads join when this block ends, so the results are complete before they are read.
    std::vector<std::jthread> callers;
    for (auto& result : results) {
      // All four reject the stored token. The first to get the lock renews it; the others then
      // find a token other than the one they rejected and return it.
      callers.emplace_back([&] { result = Session(settings(), services).token(expiring.accessToken, {}, {}); });
    }
  }
  for (const auto& result : results) EXPECT_EQ(result, renewedTokens.accessToken);
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(SessionTest, ExchangeSendsTheCodeOnceAndStoresNothing) {
  net.server.enqueue(testing::grantedReply(renewedTokens));
  EXPECT_EQ(session().exchange("code-1", "verifier-1", {}), renewedTokens);
  const auto requests = net.requestsTo(WorkOS::kTokenPath);
  ASSERT_EQ(requests.size(), 1u);
  // The session passes the first three fields; the client id is added by the sign-in client.
  EXPECT_EQ(json::Json::parse(requests[0].body),
            (json::Json{{"grant_type", "authorization_code"}, {"code", "code-1"}, {"code_verifier", "verifier-1"},
                        {"client_id", "client_01HV"}}));
  EXPECT_EQ(stored(), std::nullopt);

  net.server.enqueue(ScriptedReply::json(503, "{}"));
  EXPECT_THROW(session().exchange("code-2", "verifier-2", {}), SyncError);
  // One request for each exchange: a 503 is not retried here, whereas a renewal makes three
  // attempts.
  EXPECT_EQ(net.requestsTo(WorkOS::kTokenPath).size(), 2u);
}

TEST_F(SessionTest, AccountAsksTheServiceWithTheGivenTokensOnly) {
  store(valid);
  // Differs from the stored tokens, so the Authorization header below shows which of the two were
  // used.
  const Tokens signingIn{testing::accessTokenExpiringIn(1h, "new"), "refresh-new", kProfile};
  net.server.enqueue(ScriptedReply::json(
      200, std::string(R"({"userId":")") + testing::kUserID +
               R"(","workspaces":[{"id":"w","name":"Design","rootId":"r","role":"editor"}]})"));
  const Components::Schemas::Identity identity = session().account(signingIn, {});
  EXPECT_EQ(identity.userId, testing::kUserID);
  ASSERT_EQ(net.requestsTo("/v1/me").size(), 1u);
  EXPECT_EQ(net.requestsTo("/v1/me")[0].header("Authorization"), "Bearer " + signingIn.accessToken);

  // After the 401 the token source is asked again with the rejected token and throws, so the count
  // goes from 1 to 2 and no renewal follows.
  net.server.enqueue(ScriptedReply::json(401, R"({"code":"invalid_token","message":"Expired."})"));
  testing::expectSyncError([&] { session().account(signingIn, {}); }, SyncError::signInRequired());
  EXPECT_EQ(net.requestsTo("/v1/me").size(), 2u) << "a 401 is not sent again";
  EXPECT_EQ(stored(), valid) << "nothing is stored";
  EXPECT_EQ(refreshes(), 0u);
}

}  // namespace
}  // namespace vantrel
