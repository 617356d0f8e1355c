/*
 * Drives Companion through connecting an account, against a loopback service, an in-memory file
 * provider and a recording desktop. A test puts tokens, records or registered domains in place,
 * runs one of the model's coroutines to its end, and then compares the status text with what was
 * stored or registered. Interactive sign-ins take two steps: the desktop hook records the
 * authorization URL, and the fixture later plays the browser and hands the redirect back. Failures
 * are expected to end in the status, so the tests read that text instead of catching exceptions
 * from start() or connectAccount().
 */
#include "Vantrel/model/companion.h"

#include <gtest/gtest.h>

#include "Vantrel/model/companion_test_support.h"
#include "platform/log/capture.h"
#include "sync/account/mount.h"
#include "sync/foundation/sync_error.h"

namespace vantrel::testing {
namespace {

// The second account in the tests about a change of user; it has to differ from kUserID, or no
// refusal would happen.
constexpr const char* kOtherUser = "7c1f3c2a-9d4e-4f60-8a7b-1c2d3e4f5a6b";

// A model whose settings are loaded and whose start-up has ended (without
// connecting: the tests connect themselves).
class CompanionConnectTest : public CompanionTest {
 protected:
  void loadWithoutConnecting() {
    fileProvider->setFailure("domains", nullptr);
    settingsError = nullptr;
    // start() with no stored tokens connects and fails quietly into the status.
    await(companion().start());
    settle();
  }

  // Collects the finished message text, in which private arguments are already replaced, so a
  // comparison also shows what the log leaves out.
  std::vector<std::string> failureLines(const log::LogCapture& capture) const {
    std::vector<std::string> lines;
    for (const log::Entry& entry : capture.entries()) {
      if (entry.category == "companion") lines.push_back(entry.message);
    }
    return lines;
  }

  // The browser of the interactive sign-in, answered by the fake's page at once.
  void answerSignInsAs(const std::string& userID) {
    {
      // The state handle lives in this block alone, so it is released before the model makes any
      // request to the fake.
      auto state = fake.state();
      fake::signIn(*state).browserUser = userID;
      fake::signIn(*state).approveAtOnce = true;
      state->addUser(userID);
    }
    // The hook just stores the URL and returns; completeBrowserSignIn() follows it later, outside
    // the model's call.
    desktop->onOpenURL = [this](const std::string& url) { pendingAuthorization = url; };
  }
  // Follows the authorization URL the desktop was given to its redirect and
  // hands the callback to the model.
  void completeBrowserSignIn() {
    runUntil([&] { return !pendingAuthorization.empty(); });
    // Emptying the member makes a later sign-in in the same test wait for its own URL and not pick
    // up this one again.
    const std::string url = std::exchange(pendingAuthorization, std::string());
    const std::size_t pathStart = url.find('/', url.find("//") + 2);
    http::CurlTransport transport(services.signInSession);
    const http::Request request{http::Method::GET, url.substr(pathStart), {}};
    const http::Reply reply = transport.send(request, nullptr, url.substr(0, pathStart), "test", {});
    // The transport hands the redirect back without following it, so its Location header can be
    // delivered to the model as the browser's callback.
    ASSERT_EQ(reply.response.status, 302);
    EXPECT_TRUE(companion().browser().deliverCallback(*reply.response.headers.get("Location")));
  }

  // The task is started and kept, the browser part is played, and the task is awaited last.
  // Awaiting it first would wait for a callback that nothing has delivered yet.
  QCoro::Task<> interactiveSignIn() {
    QCoro::Task<> connecting = companion().connectAccount(true);
    completeBrowserSignIn();
    co_await std::move(connecting);
  }

  // The authorization URL given to the desktop and not yet followed; empty means none is waiting.
  std::string pendingAuthorization;
};

TEST_F(CompanionConnectTest, ReportShowsACancelledSignInWithoutLoggingAndLogsOtherErrorsWithoutText) {
  const log::LogCapture capture;
  companion().report(std::make_exception_ptr(SignInCancelled()));
  EXPECT_EQ(companion().status(), "Sign-in canceled.");
  EXPECT_TRUE(failureLines(capture).empty());

  // The error's own text belongs in the status, where the user reads it; the log line carries just
  // the error type and a number.
  companion().report(std::make_exception_ptr(SyncError::api(500, std::nullopt, "Secret detail.")));
  EXPECT_EQ(companion().status(), "Secret detail.");
  EXPECT_EQ(failureLines(capture), std::vector<std::string>{"Workspace action failed: VantrelSync.SyncError 1"});
}

TEST_F(CompanionConnectTest, TheFrameDropsActionsWhileBusyOrUnconfigured) {
  int runs = 0;
  // Counts how often the frame really runs an action, so a dropped action shows as an unchanged
  // count.
  const auto count = [&runs](Settings) -> QCoro::Task<> {
    ++runs;
    co_return;
  };
  await(companion().perform(count));
  EXPECT_EQ(runs, 0) << "no settings yet";

  signedInAndMounted();
  await(companion().start());
  fileProvider->clearCalls();
  const auto before = companion().status();
  // Holding the signals keeps connectAccount() suspended in the middle of its work, which gives
  // the test a stable moment at which busy() is true.
  fileProvider->holdSignals(true);
  QCoro::Task<> connecting = companion().connectAccount(false);
  runUntil([&] { return !fileProvider->signalled().empty(); });
  ASSERT_TRUE(companion().busy());
  await(companion().mount());
  await(companion().perform(count));
  EXPECT_EQ(runs, 0);
  // The calls were cleared after start(), so any "add" here could come only from the mount() that
  // should have been dropped.
  EXPECT_TRUE(fileProvider->calls("add").empty());
  fileProvider->holdSignals(false);
  finish(connecting);
  EXPECT_FALSE(companion().busy());
  // Dropped actions leave no message behind, and the reconnection ends in the same status as
  // before.
  EXPECT_EQ(companion().status(), before);
}

// The recorded order is the point: the failure text appears while the model is still busy, and the
// link that arrived meanwhile is taken up only after it is idle. Taking the link empties
// pendingReveal before busy is set again, hence "link taken" before the second "busy".
TEST_F(CompanionConnectTest, AFailedActionIsReportedBeforeBusyClearsAndThenAWaitingLinkRuns) {
  signedInAndMounted();
  await(companion().start());
  settle();
  std::vector<std::string> events;
  QObject::connect(&companion(), &Companion::statusChanged, [&] { events.push_back("status " + companion().status()); });
  QObject::connect(&companion(), &Companion::busyChanged,
                   [&] { events.push_back(companion().busy() ? "busy" : "idle"); });
  QObject::connect(&companion(), &Companion::pendingRevealChanged, [&] {
    events.push_back(companion().pendingReveal() ? "link waits" : "link taken");
  });
  await(companion().perform([this](Settings) -> QCoro::Task<> {
    // Set while the action runs, so the link has to wait. It does not parse as a reveal link, so
    // its run fails before the "Finding item" status is set and that text is missing from the
    // expected events.
    companion().setPendingReveal(*Url::parse("vantrel-staging://not-a-link"));
    throw SyncError::configuration("Failed.");
    // Unreachable, but it makes the lambda a coroutine, so the exception travels in the task and
    // is not thrown from the call itself.
    co_return;
  }));
  // The waiting link runs in a task of its own that perform() does not wait for, so it needs time
  // to finish.
  settle();
  const std::vector<std::string> expected = {
      "busy", "link waits", "status Failed.", "idle", "link taken", "busy",
      "status This Show in File Manager link is invalid. Try again from your Vantrel Workspace.", "idle"};
  EXPECT_EQ(events, expected);
}

TEST_F(CompanionConnectTest, AFirstLaunchWithoutTokensAsksToSignIn) {
  await(companion().start());
  EXPECT_EQ(companion().status(), "Sign in to Vantrel.");
  EXPECT_FALSE(companion().canSignOut());
  EXPECT_FALSE(companion().accountMount());
  EXPECT_FALSE(AccountMount::load(settings()));
}

// Signing in and mounting are separate steps: the record is stored and equals the one in memory,
// yet no domain is added.
TEST_F(CompanionConnectTest, AFirstInteractiveSignInStoresTheTokensAndTheRecordWithoutMounting) {
  await(companion().start());
  answerSignInsAs(kUserID);
  await(interactiveSignIn());
  EXPECT_EQ(companion().status(), "Ready to mount in your file manager.");
  EXPECT_TRUE(companion().canSignOut());
  EXPECT_FALSE(companion().mounted());
  ASSERT_TRUE(companion().accountMount());
  EXPECT_EQ(AccountMount::load(settings()), companion().accountMount());
  EXPECT_TRUE(fileProvider->calls("add").empty());
  EXPECT_NO_THROW(session().token(std::nullopt, {}, {})) << "tokens stored";
  ASSERT_EQ(desktop->urls.size(), 1u);
  // A find() result of 0 means that the URL begins with this text; the rest of the query is left
  // unchecked.
  EXPECT_EQ(desktop->urls[0].find(fake.baseURL(fake::FakeHost::signIn) + "/user_management/authorize?client_id="),
            0u);
}

TEST_F(CompanionConnectTest, ASecondUserIsRefusedBeforeTheirTokensAreStored) {
  const AccountMount account = signedInAndMounted();
  // Read before the second sign-in, so the comparison at the end shows that the refusal came
  // before the other user's tokens could replace these.
  const Tokens before = session().tokens(std::nullopt, {}, false, {});
  await(companion().start());
  answerSignInsAs(kOtherUser);
  await(interactiveSignIn());
  EXPECT_EQ(companion().status(), "Sign out of the current Vantrel account before signing in to another account.");
  EXPECT_EQ(session().tokens(std::nullopt, {}, false, {}), before);
  EXPECT_EQ(AccountMount::load(settings()), account);
}

TEST_F(CompanionConnectTest, StoredStateThatCannotBeUsedEndsInItsText) {
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string status;
  };
  const std::vector<Row> rows = {
      {"a record of another server",
       [this] {
         // The record is installed with the settings of another server, while the model starts
         // with the ordinary ones and so meets a server that does not match.
         const Settings other = settingsFor("https://api.elsewhere.test/v1");
         AccountMount(other, sampleCatalog(), std::nullopt).install(other, {});
       },
       "The mounted location\u2019s API environment changed."},
      {"a stray domain of this application",
       [this] { fileProvider->registerDomain(fp::Domain{"vantrel-account-0123", "Vantrel"}); },
       "An existing mounted location has no matching account record. Its registration and queued files have been "
       "preserved for recovery."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row begins in a container of its own, so the record or domain of the row before cannot
    // decide the result.
    freshContainer();
    signIn();
    row.arrange();
    await(companion().start());
    EXPECT_EQ(companion().status(), row.status);
    EXPECT_FALSE(companion().busy());
  }
}

TEST_F(CompanionConnectTest, ALegacyLocationIsAdoptedAndItsRegisteredDomainRegisteredAgain) {
  signIn();
  const Mount legacy(kUserID, workspace(kWorkspaceA, kRootA), settings().server());
  legacy.save(settings());
  // Puts the domain in place without counting as an "add", so the single "add" checked below is
  // the model's own. It carries the legacy identifier, which keeps the existing location instead
  // of creating a second one.
  fileProvider->registerDomain(legacy.domain(settings().mode()));
  await(companion().start());
  ASSERT_TRUE(companion().accountMount()) << companion().status();
  EXPECT_EQ(companion().accountMount()->legacyWorkspaceID(), kWorkspaceA);
  const auto added = fileProvider->calls("add");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].domain, legacy.domain(settings().mode()).identifier);
  EXPECT_TRUE(companion().mounted());
  EXPECT_EQ(companion().status(), Companion::kMounted);
}

TEST_F(CompanionConnectTest, ACatalogOfAnotherUserNeedsASignInAndKeepsWhatWasWritten) {
  const AccountMount account = signedInAndMounted();
  await(companion().start());
  ASSERT_TRUE(companion().mounted());
  // The service now answers for another user.
  {
    auto state = fake.state();
    state->addUser(kOtherUser);
  }
  // Installed straight into the session, past the check made at an interactive sign-in, so the
  // mismatch first shows when the account is connected again.
  const Tokens other{fake::issueWebToken(*fake.state(), kOtherUser, std::chrono::hours(1)), "rt", std::nullopt};
  session().install(other, {});
  await(companion().connectAccount(false));
  EXPECT_EQ(companion().status(), "Sign out of the current Vantrel account before signing in to another account.");
  EXPECT_TRUE(companion().mounted());
  // The refusal leaves the earlier record and the mounted flag as they were.
  EXPECT_EQ(companion().accountMount(), account);

  // The identity is right but the stored record's user is not: a sign-in is needed.
  EXPECT_THROW(finish(companion().loadWorkspaces(settings(), api(), {.userId = kOtherUser})), SyncError);
  EXPECT_TRUE(companion().mounted());
}

}  // namespace
}  // namespace vantrel::testing
