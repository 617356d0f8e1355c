/*
 * Drives the companion model through start-up, refresh and reconnection against a fake file
 * provider and a clock that moves only when told to. The start-up tests leave a reveal link
 * waiting, so they also show that each way out of start() still handles it. The refresh tests
 * begin with a mounted model and cleared call records, and follow the token that decides between
 * one signal and three. The reconnect tests refuse the file provider's calls and read the back-off
 * from the sleeps requested of the clock.
 */
#include "Vantrel/model/companion.h"

#include <QSignalSpy>

#include <algorithm>

#include <gtest/gtest.h>

#include "Vantrel/model/companion_test_support.h"
#include "sync/foundation/sync_error.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;


class CompanionStartTest : public CompanionTest {
 protected:
  // Starts the model with a link waiting, to the end of start() and of the
  // link it then runs; records every status on the way.
  void startWithPendingLink() {
    // Connected before start(), so that an error reported while loading the settings is recorded
    // too.
    QObject::connect(&companion(), &Companion::statusChanged, [this] { statuses.push_back(companion().status()); });
    companion().setPendingReveal(*Url::parse(kRevealLink));
    await(companion().start());
    // start() returns after handing over the link, not after the link has ended, hence the extra
    // wait for an idle model with nothing pending.
    ASSERT_TRUE(runUntil([&] { return !companion().busy() && !companion().pendingReveal(); }));
    settle();
  }

  // The status start-up ended with, before the link took over the line.
  std::string statusBeforeTheLink() const {
    // Returns the entry before the first "Finding item" status. For {"Sign in to Vantrel.",
    // "Finding item…", …} that is "Sign in to Vantrel."; if the link never got that far, it is the
    // last status recorded, and with no earlier status it is an empty string.
    const auto link = std::find(statuses.begin(), statuses.end(), "Finding item in your file manager\u2026");
    return link == statuses.begin() ? std::string() : *std::prev(link);
  }

  std::vector<std::string> statuses;

  // The triggers are checked together because start() either reaches installTriggers() or ends
  // before it. Expecting the poll as well holds only for settings that poll.
  void expectTriggers(bool installed) {
    EXPECT_EQ(companion().poll().has_value(), installed);
    EXPECT_EQ(companion().wakeObserver() != nullptr, installed);
    EXPECT_EQ(companion().monitor() != nullptr, installed);
  }
};

TEST_F(CompanionStartTest, AnInvalidBundleIsReportedAndEndsStartUpReadyForLinks) {
  settingsError = std::make_exception_ptr(SyncError::configuration("Set VantrelMode and VantrelAPIURL to an API ending in /v1."));
  startWithPendingLink();
  // Exactly two entries: without settings the link fails before it ever shows the "Finding item"
  // status.
  const std::vector<std::string> expected = {"Set VantrelMode and VantrelAPIURL to an API ending in /v1.",
                                             "Show in File Manager requires a configured Vantrel app."};
  EXPECT_EQ(statuses, expected) << "the link was handled after the configuration error";
  EXPECT_FALSE(companion().settings());
  EXPECT_FALSE(companion().mode());
  EXPECT_TRUE(companion().readyForReveal());
  EXPECT_FALSE(companion().pendingReveal()) << "the link was processed";
  EXPECT_EQ(identityRequests(), 0u);
  expectTriggers(false);
}

TEST_F(CompanionStartTest, APendingSignOutThatCannotBeCompletedHaltsStartUp) {
  const AccountMount account = signedInAndMounted();
  session().beginSignOut({});
  // Completing the sign-out has to ask for the registered domains, so this failure stops it
  // halfway and start() takes its early exit.
  fileProvider->setFailure("domains", std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable)));
  startWithPendingLink();
  EXPECT_EQ(statusBeforeTheLink(), fp::Error(fp::Error::serverUnreachable).description());
  EXPECT_EQ(companion().status(), "Sign in from Vantrel Settings, then try Show in File Manager again.")
      << "the link ran after the halt";
  // The sign-out is unfinished, so the user must still be able to ask for it.
  EXPECT_TRUE(companion().canSignOut());
  EXPECT_TRUE(companion().settings());
  EXPECT_TRUE(companion().readyForReveal());
  EXPECT_FALSE(companion().pendingReveal());
  EXPECT_EQ(identityRequests(), 0u) << "no connection";
  expectTriggers(false);
  EXPECT_TRUE(session().signOutPending()) << "the next start tries again";
}

TEST_F(CompanionStartTest, APendingSignOutIsCompletedBeforeConnecting) {
  signedInAndMounted();
  session().beginSignOut({});
  startWithPendingLink();
  EXPECT_FALSE(session().signOutPending());
  EXPECT_FALSE(AccountMount::load(settings()));
  // Completing the sign-out removed the domain as well as the stored account record.
  EXPECT_TRUE(fileProvider->registered().empty());
  EXPECT_EQ(statusBeforeTheLink(), "Sign in to Vantrel.") << "the connection found no tokens";
  EXPECT_FALSE(companion().canSignOut());
  EXPECT_TRUE(companion().readyForReveal());
  EXPECT_FALSE(companion().pendingReveal());
  // Being signed out does not prevent the triggers: the connection reports its outcome and start()
  // carries on to install them.
  expectTriggers(true);
}

TEST_F(CompanionStartTest, ANormalStartConnectsAndInstallsTheTriggers) {
  signedInAndMounted();
  startWithPendingLink();
  EXPECT_EQ(statusBeforeTheLink(), Companion::kMounted);
  EXPECT_EQ(companion().mode(), Settings::Mode::staging);
  EXPECT_TRUE(companion().mounted());
  EXPECT_TRUE(companion().canSignOut());
  EXPECT_EQ(identityRequests(), 2u) << "the connection, then the link";
  EXPECT_TRUE(companion().readyForReveal());
  EXPECT_FALSE(companion().pendingReveal());
  EXPECT_FALSE(companion().busy());
  expectTriggers(true);
  EXPECT_TRUE(wake->started);
  EXPECT_TRUE(network->started);
}

TEST_F(CompanionStartTest, ThePollRunsExactlyWhenTheSettingsPoll) {
  const struct {
    const char* mode;
    std::optional<std::string> environment;
  } rows[] = {{"off", std::nullopt},  {"off", "production"},    {"probe", std::nullopt},
              {"probe", "development"}, {"enabled", std::nullopt}, {"enabled", "production"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + " / " + row.environment.value_or("none"));
    loadedSettings = pushSettings(row.mode, row.environment);
    // Each row needs a model of its own, because the poll is decided once, during start().
    Companion model(environment());
    finish(model.start());
    // Compared with pollsFinder() itself, so the test checks that the model obeys the setting and
    // not which modes poll. The wake observer below must exist in either case.
    EXPECT_EQ(model.poll().has_value(), loadedSettings->pollsFinder());
    EXPECT_NE(model.wakeObserver(), nullptr);
  }
}

// A started, mounted model whose start-up signals are done.
class CompanionRefreshTest : public CompanionTest {
 protected:
  void SetUp() override {
    CompanionTest::SetUp();
    signedInAndMounted();
    await(companion().start());
    // Start-up's signals must have ended before the records are cleared, or late ones would be
    // counted in the test.
    settle();
    fileProvider->clearCalls();
  }

  std::vector<std::string> all() const {
    return {fp::ItemIdentifier::rootContainer().rawValue(), fp::ItemIdentifier::trashContainer().rawValue(),
            fp::ItemIdentifier::workingSet().rawValue()};
  }
  std::vector<std::string> workingSet() const { return {fp::ItemIdentifier::workingSet().rawValue()}; }
  // The three signals run at the same time and may be recorded in any order, so both sides are
  // sorted before comparing.
  static std::vector<std::string> sorted(std::vector<std::string> values) {
    std::ranges::sort(values);
    return values;
  }
};

TEST_F(CompanionRefreshTest, TheWorkspaceSetTokenDecidesWhatIsSignalled) {
  ASSERT_FALSE(companion().pendingWorkspaceSignals()) << "start-up's refresh used its token";
  await(companion().refresh());
  EXPECT_EQ(fileProvider->signalled(), workingSet());

  fileProvider->clearCalls();
  await(companion().mount());  // renews the token
  EXPECT_EQ(sorted(fileProvider->signalled()), sorted(all()));
  EXPECT_FALSE(companion().pendingWorkspaceSignals());
}

TEST_F(CompanionRefreshTest, AFailedSignalIsReportedAndKeepsTheTokenForTheNextRefresh) {
  // The last argument limits the failure to the trash; the root and the working set can still
  // succeed. One failed signal of three is enough to keep the token.
  fileProvider->setFailure("signal", std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable)),
                           fp::ItemIdentifier::trashContainer().rawValue());
  await(companion().mount());
  EXPECT_EQ(companion().status(), fp::Error(fp::Error::serverUnreachable).description());
  ASSERT_TRUE(companion().pendingWorkspaceSignals());

  // A null exception removes the failure again. The refresh then repeats all three signals,
  // including those that may have succeeded before.
  fileProvider->setFailure("signal", nullptr, fp::ItemIdentifier::trashContainer().rawValue());
  fileProvider->clearCalls();
  await(companion().refresh());
  EXPECT_EQ(sorted(fileProvider->signalled()), sorted(all()));
  EXPECT_FALSE(companion().pendingWorkspaceSignals());
}

// The root's signal is still pending when the trash's fails; stopping the
// root's wait is a consequence, not the failure to show.
TEST_F(CompanionRefreshTest, AFailedSignalIsReportedNotTheCancellationOfAPendingOne) {
  fileProvider->holdSignals(true, fp::ItemIdentifier::rootContainer().rawValue());
  fileProvider->setFailure("signal", std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable)),
                           fp::ItemIdentifier::trashContainer().rawValue());
  // The root's signal is held and not released until after this line, so the mount can end only
  // because the trash's failure stops that wait.
  await(companion().mount());
  EXPECT_EQ(companion().status(), fp::Error(fp::Error::serverUnreachable).description());
  EXPECT_TRUE(companion().pendingWorkspaceSignals());
  fileProvider->holdSignals(false);
}

// Two mounts overlap, each with a token and three signals of its own. When the first one ends, the
// pending token is already the second's, so it must stay; only the second mount may clear it.
TEST_F(CompanionRefreshTest, ATokenReplacedDuringTheSignalsIsNotCleared) {
  fileProvider->holdSignals(true);
  QCoro::Task<> first = companion().mount(settings());
  runUntil([&] { return fileProvider->signalled().size() == 3; });
  const auto firstToken = companion().pendingWorkspaceSignals();
  QCoro::Task<> second = companion().mount(settings());
  runUntil([&] { return fileProvider->signalled().size() == 6; });
  const auto secondToken = companion().pendingWorkspaceSignals();
  ASSERT_TRUE(firstToken && secondToken);
  ASSERT_NE(firstToken, secondToken);

  // Lets go of three of the six held signals, which is what the first mount needs to finish while
  // the second is still waiting.
  fileProvider->releaseSignals(3);
  finish(first);
  EXPECT_EQ(companion().pendingWorkspaceSignals(), secondToken);
  fileProvider->holdSignals(false);
  finish(second);
  EXPECT_FALSE(companion().pendingWorkspaceSignals());
}

TEST_F(CompanionRefreshTest, NothingIsSignalledWhileNotMountedEvenWithAToken) {
  await(companion().unmount());
  // Connecting renews the token although nothing is mounted, which gives the combination this test
  // is about.
  await(companion().connectAccount(false));
  ASSERT_FALSE(companion().mounted());
  ASSERT_TRUE(companion().pendingWorkspaceSignals());
  fileProvider->clearCalls();
  await(companion().refresh());
  EXPECT_TRUE(fileProvider->signalled().empty());
}

// Refreshes started by events are not merged: one wake and two network events give 1 + 2 = 3
// signals. The final settle() would let a surplus one show up.
TEST_F(CompanionRefreshTest, WakeAndNetworkEventsEachStartARefresh) {
  wake->fire();
  runUntil([&] { return fileProvider->signalled().size() == 1; });
  network->fire();
  network->fire();
  runUntil([&] { return fileProvider->signalled().size() == 3; });
  settle();
  EXPECT_EQ(fileProvider->signalled().size(), 3u);
}

TEST_F(CompanionRefreshTest, ThePollRefreshesEveryThirtySecondsAfterTheLastRefreshEnded) {
  ASSERT_EQ(clock->pendingSleeps(), 1u);
  EXPECT_EQ(clock->requested().front(), std::chrono::nanoseconds(30s));
  clock->advance(29s);
  settle();
  EXPECT_TRUE(fileProvider->signalled().empty());

  // Holding the signal keeps the refresh unfinished, so the 60 s that pass meanwhile must not
  // start or queue another poll.
  fileProvider->holdSignals(true);
  clock->advance(1s);
  runUntil([&] { return fileProvider->signalled().size() == 1; });
  clock->advance(60s);
  settle();
  EXPECT_EQ(clock->pendingSleeps(), 0u) << "the next sleep starts only when the refresh has ended";
  fileProvider->holdSignals(false);
  runUntil([&] { return clock->pendingSleeps() == 1; });
  clock->advance(30s);
  runUntil([&] { return fileProvider->signalled().size() == 2; });

  // Cancelling ends the sleep in progress as well as the loop, so the 120 s that follow bring no
  // third signal.
  companion().poll()->cancel();
  runUntil([&] { return clock->pendingSleeps() == 0; });
  clock->advance(120s);
  settle();
  EXPECT_EQ(fileProvider->signalled().size(), 2u);
}

TEST_F(CompanionRefreshTest, OnlyRealChangesAreNotifiedButSettingsAlwaysAre) {
  QSignalSpy busy(&companion(), &Companion::busyChanged);
  QSignalSpy status(&companion(), &Companion::statusChanged);
  QSignalSpy mounted(&companion(), &Companion::mountedChanged);
  QSignalSpy account(&companion(), &Companion::accountMountChanged);
  QSignalSpy settingsSpy(&companion(), &Companion::settingsChanged);

  // Connecting again yields the values already held, so only the busy flag really changes, once on
  // and once off.
  await(companion().connectAccount(false));  // same record, same status
  EXPECT_EQ(busy.count(), 2) << "busy true, then false";
  EXPECT_EQ(status.count(), 0);
  EXPECT_EQ(mounted.count(), 0);
  EXPECT_EQ(account.count(), 0);

  companion().setPendingReveal(std::nullopt);
  EXPECT_EQ(settingsSpy.count(), 0);

  Companion fresh(environment());
  QSignalSpy freshSettings(&fresh, &Companion::settingsChanged);
  finish(fresh.start());
  EXPECT_EQ(freshSettings.count(), 1);
}

// The host daemon goes away and comes back: the model reconnects by itself
// with back-off, and at once when the user acts.
class CompanionReconnectTest : public CompanionTest {
 protected:
  // The daemon is not running: every call of the File Provider system is refused.
  void hostAway(bool away) {
    // A null exception lifts the refusal again, so one helper both takes the host away and brings
    // it back.
    const auto refused =
        away ? std::make_exception_ptr(POSIXError(ECONNREFUSED, "The file provider host is not running")) : nullptr;
    for (const char* kind : {"domains", "managerFor", "signal", "add", "remove"}) fileProvider->setFailure(kind, refused);
  }
  // The waits between reconnection attempts so far (the poll's left out).
  std::vector<ContinuousClock::Duration> reconnectWaits() const {
    // Same approach as for the reveal retries: a history of sleeps, told apart from the poll by
    // length. A back-off wait equal to kPollInterval would be missed, but these tests stay at 4 s
    // or less.
    std::vector<ContinuousClock::Duration> waits;
    for (const auto wait : clock->requested()) {
      if (wait != Companion::kPollInterval) waits.push_back(wait);
    }
    return waits;
  }
  void startWhileTheHostIsAway() {
    // The account is mounted while the host still answers, because adding a domain is among the
    // calls refused afterwards.
    signedInAndMounted();
    hostAway(true);
    await(companion().start());
    ASSERT_FALSE(companion().mounted()) << "the connection could not ask the system";
    ASSERT_EQ(companion().status(), describeError(std::make_exception_ptr(
                                        POSIXError(ECONNREFUSED, "The file provider host is not running")))
                                        .description);
    // The first wait has begun but not ended, so each test starts from one recorded wait of 1 s.
    ASSERT_TRUE(runUntil([&] { return reconnectWaits().size() == 1; }));
  }
};

TEST_F(CompanionReconnectTest, AttemptsBackOffUntilTheHostIsBackThenTheModelConnectsAgain) {
  startWhileTheHostIsAway();
  // Each advance ends exactly the wait in progress. The probe after it is refused, and the next
  // wait is twice as long: 1, 2, then 4 s.
  clock->advance(1s);
  ASSERT_TRUE(runUntil([&] { return reconnectWaits().size() == 2; }));
  clock->advance(2s);
  ASSERT_TRUE(runUntil([&] { return reconnectWaits().size() == 3; }));
  EXPECT_EQ(reconnectWaits(), (std::vector<ContinuousClock::Duration>{1s, 2s, 4s}));
  EXPECT_FALSE(companion().mounted());

  hostAway(false);
  clock->advance(4s);
  ASSERT_TRUE(runUntil([&] { return companion().mounted() && !companion().busy(); }));
  EXPECT_EQ(companion().status(), Companion::kMounted);
  settle();
  EXPECT_EQ(reconnectWaits().size(), 3u) << "no attempt after the reconnection";
  // The loop has ended, so the poll is the one sleeper left; a loop still running would show as a
  // second.
  EXPECT_EQ(clock->pendingSleeps(), 1u) << "the poll's only";
}

TEST_F(CompanionReconnectTest, TheNextUserActionReconnectsAtOnce) {
  startWhileTheHostIsAway();
  hostAway(false);
  fileProvider->setRootFolder("/run/user/1000/vantrel/Vantrel");
  // The action reconnects before doing its own work. That also stops the back-off wait, which is
  // why the list still holds a single entry at the end.
  await(companion().openInFinder());  // the clock never moves
  EXPECT_TRUE(companion().mounted());
  EXPECT_EQ(companion().status(), "Opened Vantrel in your file manager.") << "the action's own outcome last";
  ASSERT_TRUE(runUntil([&] { return clock->pendingSleeps() == 1; })) << "the waiting attempt ended";
  EXPECT_EQ(reconnectWaits().size(), 1u);
}

TEST_F(CompanionReconnectTest, AHostGoneWhileRunningIsNoticedByARefreshAndReconnected) {
  signedInAndMounted();
  await(companion().start());
  settle();
  hostAway(true);
  // Ends the poll's sleep, and the refresh that follows is refused. That failure starts the
  // back-off with its first wait of 1 s.
  clock->advance(Companion::kPollInterval);
  ASSERT_TRUE(runUntil([&] { return reconnectWaits().size() == 1; }));
  hostAway(false);
  clock->advance(1s);
  ASSERT_TRUE(runUntil([&] { return companion().status() == Companion::kMounted && !companion().busy(); }));
  EXPECT_TRUE(companion().mounted());
}

}  // namespace
}  // namespace vantrel::testing
