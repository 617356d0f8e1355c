// "Show in Finder": reveal links from arrival to the selected item, the
// failure table with its alerts, connecting the domain after asking, and the
// retries while the item has not reached the file manager.
#include "Vantrel/model/companion.h"

#include <gtest/gtest.h>

#include "Vantrel/model/companion_test_support.h"
#include "Vantrel/model/finder_reveal.h"
#include "Vantrel/model/url_router.h"
#include "sync/foundation/sync_error.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// SetUp() adds this item and then trashes it, so the service knows the id but the file is no
// longer live.
constexpr const char* kTrashedItem = "3a000000-0000-4000-8000-000000000009";
constexpr const char* kFinding = "Finding item in your file manager\u2026";
constexpr const char* kSelected = "Selected item in your file manager.";
constexpr const char* kConnectFirst = "Connect Vantrel to show this item in your file manager.";

// Takes the text from the failure itself, so expectations follow the wording in FinderReveal
// instead of repeating it.
std::string message(FinderReveal::Failure::Case kind) { return FinderReveal::Failure(kind).what(); }

class CompanionRevealTest : public CompanionTest {
 protected:
  void SetUp() override {
    CompanionTest::SetUp();
    fake.state()->addFile(kWorkspaceA, kRootA, "report.pdf", "contents", std::string(kItem));
    fake.state()->addFile(kWorkspaceA, kRootA, "old.pdf", "contents", std::string(kTrashedItem));
    fake.state()->trash(kWorkspaceA, kTrashedItem);
  }

  // Must run before itemIdentifier() and makeVisible(), which dereference `account`. With
  // `mounted` false the model is signed in but no domain has been added yet, which is the state
  // the connect alert needs.
  void startReady(bool mounted = true) { account = startSignedIn(mounted); }

  static std::string link(const std::string& workspace = kWorkspaceA, const std::string& item = kItem) {
    return "vantrel-staging://reveal/" + workspace + "/" + item;
  }
  fp::ItemIdentifier itemIdentifier() const {
    return account->identifier(account->catalog().workspaces.at(0).workspace, kItem);
  }
  std::filesystem::path itemLocation() const { return "/run/user/vantrel/Vantrel/Design/report.pdf"; }
  // The file manager can see the item from now on.
  void makeVisible() {
    // Registers the location under the account's own domain. Until this is called, a reveal finds
    // no location for the item and goes into its retries.
    fileProvider->items().setUserVisibleURL(accountDomain(*account).identifier, itemIdentifier(), itemLocation());
  }

  // Hands `url` to the model as the application delegate does.
  void open(const std::string& url) {
    // Setting the link only stores it; the second call starts it if the model is ready and idle.
    // Otherwise the link stays pending, which the start-up and burst test relies on.
    companion().setPendingReveal(Url::parse(url).value());
    companion().processPendingReveal();
  }
  // Opens `url` and serves events until the reveal has ended.
  void reveal(const std::string& url) {
    open(url);
    // Both conditions are needed: a link that arrived during a running reveal is still pending
    // when that run ends. A failed ASSERT here leaves only this helper, so the test goes on to its
    // own expectations.
    ASSERT_TRUE(runUntil([&] { return !companion().busy() && !companion().pendingReveal(); }));
    settle();
  }
  // The waits between attempts (the poll's sleeps left out).
  std::vector<ContinuousClock::Duration> retryWaits() const {
    // The clock keeps each requested sleep, ended ones included, so the result is a history in
    // order. Poll sleeps are recognised by their length alone; a retry as long as kPollInterval
    // would be dropped too.
    std::vector<ContinuousClock::Duration> waits;
    for (const auto wait : clock->requested()) {
      if (wait != Companion::kPollInterval) waits.push_back(wait);
    }
    return waits;
  }
  // Serves events until the model has begun its `count`-th wait between
  // attempts, then lets that wait end.
  void nextRetry(std::size_t count, std::chrono::milliseconds delay) {
    // `count` is cumulative because ended waits stay in the list: the second retry is awaited with
    // 2, not 1. The wait must have begun before the clock moves, or the advance would pass before
    // there is a sleep to end.
    ASSERT_TRUE(runUntil([&] { return retryWaits().size() >= count; }));
    clock->advance(delay);
  }

  // Empty until startReady(); FailureTable also uses it to tell whether a row has a mount at all.
  std::optional<AccountMount> account;
};

TEST_F(CompanionRevealTest, AVisibleItemIsSelectedAtOnceWithoutASignal) {
  startReady();
  makeVisible();
  reveal(link());
  EXPECT_EQ(companion().status(), kSelected);
  EXPECT_EQ(desktop->shown, (std::vector<std::filesystem::path>{itemLocation()}));
  EXPECT_TRUE(fileProvider->signalled().empty());
  EXPECT_TRUE(alerts->shown.empty());
  EXPECT_TRUE(retryWaits().empty());
}

TEST_F(CompanionRevealTest, AnItemThatAppearsAfterTheSignalIsSelectedAtARetry) {
  startReady();
  open(link());
  ASSERT_TRUE(runUntil([&] { return !fileProvider->signalled().empty(); }));
  EXPECT_EQ(fileProvider->signalled(), (std::vector<std::string>{fp::ItemIdentifier::workingSet().rawValue()}));
  EXPECT_EQ(companion().status(), kFinding);
  nextRetry(1, 500ms);
  // A second wait proves that the check after the first 500 ms failed. Only then is the item made
  // visible, so the success belongs to the check after the 1000 ms wait.
  ASSERT_TRUE(runUntil([&] { return retryWaits().size() == 2; }));  // not visible: the second wait
  makeVisible();
  clock->advance(1000ms);
  ASSERT_TRUE(runUntil([&] { return !companion().busy(); }));
  EXPECT_EQ(companion().status(), kSelected);
  EXPECT_EQ(retryWaits(), (std::vector<ContinuousClock::Duration>{500ms, 1000ms}));
}

// Both cases use up the same three waits, 500 + 1000 + 2000 = 3500 ms, and then end with one
// alert. In the foreign case the item does have a location, but looking that location up leads to
// another domain, which must count as not found.
TEST_F(CompanionRevealTest, AnItemThatNeverAppearsOrMapsToAnotherDomainEndsWaitingForFinder) {
  for (const bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "another domain" : "never visible");
    freshContainer();
    startReady();
    if (foreign) {
      // The item's file is where another domain's item lies, and the system
      // answers with that domain.
      fp::Domain other{.identifier = "another-domain", .displayName = "Other"};
      fileProvider->registerDomain(other);
      fileProvider->items().setUserVisibleURL(other.identifier, itemIdentifier(), itemLocation());
      makeVisible();
      // Guards the setup: if the lookup answered with the account's own domain, the item would
      // simply be selected and the case would test nothing.
      ASSERT_EQ(fileProvider->items().identifierForUserVisibleFile(itemLocation(), {}).domainIdentifier,
                other.identifier);
    }
    // Uses open() and not reveal(), because reveal() waits for the end, which cannot come before
    // the clock is moved below.
    open(link());
    nextRetry(1, 500ms);
    nextRetry(2, 1000ms);
    nextRetry(3, 2000ms);
    ASSERT_TRUE(runUntil([&] { return !companion().busy(); }));
    EXPECT_EQ(companion().status(), message(FinderReveal::Failure::Case::waitingForFinder));
    EXPECT_TRUE(desktop->shown.empty());
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"OK"}));
    EXPECT_EQ(alerts->shown[0].message, "Show in File Manager");
    EXPECT_EQ(alerts->shown[0].informativeText, companion().status());
  }
}

// Each row builds one state, opens one link and expects one status, one alert with only "OK", and
// nothing shown on the desktop.
TEST_F(CompanionRevealTest, FailureTable) {
  using Case = FinderReveal::Failure::Case;
  enum class Setup { ready, notSignedIn, unconfigured, disabled, domainDisabled, disconnected, hidden };
  const struct Row {
    const char* what;
    Setup setup;
    // The default link() is good, so those rows fail through their setup. link(kItem) puts an item
    // id in the workspace's place, and link(kWorkspaceA, kRootB) names an item that workspace A
    // does not hold; both are well formed and fail only on lookup.
    std::string url;
    std::string status;
  } rows[] = {
      {"unconfigured", Setup::unconfigured, link(), "Show in File Manager requires a configured Vantrel app."},
      {"invalid link", Setup::ready, "vantrel-staging://reveal/abc/def", message(Case::invalidLink)},
      {"workspace not in the identity", Setup::ready, link(kItem), message(Case::unavailable)},
      {"missing item", Setup::ready, link(kWorkspaceA, kRootB), message(Case::unavailable)},
      {"trashed item", Setup::ready, link(kWorkspaceA, kTrashedItem), message(Case::unavailable)},
      {"sign-in required", Setup::notSignedIn, link(), "Sign in from Vantrel Settings, then try Show in File Manager again."},
      {"sync off", Setup::disabled, link(), message(Case::workspaceDisabled)},
      {"domain disabled", Setup::domainDisabled, link(), message(Case::cannotAccessFinder)},
      {"domain disconnected", Setup::disconnected, link(), message(Case::cannotAccessFinder)},
      {"domain hidden", Setup::hidden, link(), message(Case::cannotAccessFinder)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    freshContainer();
    // The fixture outlives the row, so a mount left by an earlier row would make `if (account)`
    // below true for the rows that never mount.
    account.reset();
    if (row.setup == Setup::unconfigured) {
      // Makes loading the settings throw. start() reports that and still becomes ready for links,
      // so the reveal can give its own message.
      settingsError = std::make_exception_ptr(SyncError::configuration("Bad bundle."));
      await(companion().start());
    } else if (row.setup == Setup::notSignedIn) {
      await(companion().start());
    } else {
      startReady();
      fp::Domain domain = accountDomain(*account);
      // The three flags are derived from the row, so at most one of them is bad. For "domain
      // hidden" the domain is enabled and connected but hidden; for Setup::ready and
      // Setup::disabled all three are good. Registering the domain again puts the flags into the
      // fake system.
      domain.userEnabled = row.setup != Setup::domainDisabled;
      domain.isDisconnected = row.setup == Setup::disconnected;
      domain.isHidden = row.setup == Setup::hidden;
      fileProvider->registerDomain(domain);
      if (row.setup == Setup::disabled) {
        FinderWorkspaceSelection::setEnabled(false, account->catalog().workspaces.at(0), settings(), *account, {});
      }
    }
    // With the item visible, a row cannot fail merely because the file has not appeared; that
    // would start the retries and end with a different message.
    if (account) makeVisible();
    reveal(row.url);
    EXPECT_EQ(companion().status(), row.status);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"OK"}));
    EXPECT_FALSE(companion().busy());
    EXPECT_TRUE(desktop->shown.empty());
    // Only an unmounted domain keeps its link for a later connect; these failures drop it.
    EXPECT_FALSE(companion().revealToConnect());
  }
}

// Links the desktop hands over that are not even URLs reach the same
// invalid-link alert as the malformed links that are.
TEST_F(CompanionRevealTest, LinksThatAreNoURLsShowTheInvalidLinkAlert) {
  startReady();
  UrlRouter router(companion());
  // In order: a trailing space, a space inside the path, raw non-ASCII bytes, a percent sign
  // followed by non-hex digits, and an upper-case scheme with a lone percent sign.
  const std::string links[] = {link() + " ", "vantrel-staging://reveal/" + std::string(kWorkspaceA) + "/x y",
                               link() + "\xC3\xA9", "vantrel-staging://reveal/%zz/" + std::string(kItem),
                               "VANTREL-STAGING://reveal/%"};
  for (const std::string& url : links) {
    SCOPED_TRACE(url);
    alerts->shown.clear();
    // Goes through the router because the fixture's open() calls value() on the parse result,
    // which would throw for these strings.
    router.open(url);
    ASSERT_TRUE(runUntil([&] { return !companion().busy() && !companion().pendingReveal(); }));
    settle();
    EXPECT_EQ(companion().status(), message(FinderReveal::Failure::Case::invalidLink));
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].informativeText, companion().status());
  }
  EXPECT_EQ(identityRequests(), 1u) << "only start-up's: no link reached the service";
}

// The item is not made visible and no clock is moved, so the reveal can only end here if the
// workspace's switch is checked before any domain is listed.
TEST_F(CompanionRevealTest, SyncOffIsFoundBeforeAnyDomainLookup) {
  startReady();
  FinderWorkspaceSelection::setEnabled(false, account->catalog().workspaces.at(0), settings(), *account, {});
  reveal(link());
  EXPECT_EQ(companion().status(), message(FinderReveal::Failure::Case::workspaceDisabled));
  EXPECT_TRUE(fileProvider->calls("domains").empty());
}

TEST_F(CompanionRevealTest, CancelLeavesTheLinkWaitingAndConnectMountsWithoutAsking) {
  startReady(false);
  // Answers are indexes into the alert's buttons, so 1 picks the second one.
  alerts->answers = {1};  // "Cancel"
  reveal(link());
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"Connect Vantrel", "Cancel"}));
  EXPECT_EQ(alerts->shown[0].cancelButton, 1u) << "Escape and the close button cancel";
  EXPECT_EQ(alerts->shown[0].informativeText, kConnectFirst);
  EXPECT_EQ(companion().status(), kConnectFirst);
  EXPECT_TRUE(companion().canConnectForReveal());
  EXPECT_TRUE(fileProvider->calls("add").empty());

  // The item becomes visible before connecting, so the selection needs no retry; nothing in this
  // test would move the clock for one.
  makeVisible();
  await(companion().connectForReveal());
  EXPECT_EQ(fileProvider->calls("add").size(), 1u);
  EXPECT_EQ(alerts->shown.size(), 1u);  // not asked again
  EXPECT_EQ(companion().status(), kSelected);
  EXPECT_FALSE(companion().revealToConnect());
  EXPECT_TRUE(companion().mounted());
  EXPECT_EQ(desktop->shown.size(), 1u);
}

TEST_F(CompanionRevealTest, ConnectingFromTheAlertMountsAndSelects) {
  startReady(false);
  makeVisible();
  alerts->answers = {0};  // "Connect Vantrel"
  reveal(link());
  EXPECT_EQ(fileProvider->calls("add").size(), 1u);
  EXPECT_EQ(companion().status(), kSelected);
}

TEST_F(CompanionRevealTest, LinksWaitForStartUpAndOnlyTheLastOfABurstRuns) {
  open(link(kItem));  // before start-up: waits
  EXPECT_TRUE(companion().pendingReveal());
  EXPECT_FALSE(companion().busy());
  startReady();  // processes it (not in the identity: unavailable)
  ASSERT_TRUE(runUntil([&] { return !companion().busy(); }));
  EXPECT_EQ(companion().status(), message(FinderReveal::Failure::Case::unavailable));

  makeVisible();
  open(link());  // starts at once; the links below arrive while it runs
  EXPECT_TRUE(companion().busy());
  open("vantrel-staging://reveal/first");
  open("vantrel-staging://reveal/second");
  open(link());
  // There is a single pending slot and each new link overwrites it. Here "first" is replaced by
  // "second", and that by the good link.
  EXPECT_EQ(companion().pendingReveal(), Url::parse(link()));
  ASSERT_TRUE(runUntil([&] { return !companion().busy() && !companion().pendingReveal(); }));
  settle();
  EXPECT_EQ(companion().status(), kSelected);
  EXPECT_EQ(desktop->shown.size(), 2u);  // the first link and the last; the two between never ran
}

}  // namespace
}  // namespace vantrel::testing
