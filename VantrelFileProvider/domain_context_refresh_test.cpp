// The domain's refresh loop: one catalog refresh at a time, the containers
// each change signals and in which order, the triggers that start it, and
// the legacy membership check with its revocation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VantrelFileProvider/domain_context.h"
#include "VantrelFileProvider/extension_test_support.h"
#include "VantrelFileProvider/finder_push_registrar.h"
#include "platform/fileprovider/error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel::testing {
namespace {

using fp::ItemIdentifier;

// The domain has to be mounted before start(), which reads the stored record. Most tests then
// compare the full list of signals, so a signal too many fails them as surely as a missing one.
class RefreshTest : public ExtensionTest {
 protected:
  std::shared_ptr<DomainContext> start() { return DomainContext::start(environment()); }

  // Waits until the working set has been signalled `count` times.
  void awaitWorkingSetSignals(std::size_t count) {
    // signals() still holds what earlier refreshes raised, so callers pass a running total: 1
    // after the first refresh, 2 after the second. On a timeout the assertion leaves only this
    // helper, and the calling test runs on.
    ASSERT_TRUE(eventually([&] {
      const auto all = signals();
      return static_cast<std::size_t>(std::count(all.begin(), all.end(), ItemIdentifier::workingSet())) >= count;
    }));
  }

  // Slows the catalog reply so that a refresh stays in flight while the test makes further calls.
  // `times` is emptied, so the delay is not tied to a number of requests; faults.clear() ends it.
  void holdCatalogReplies(std::chrono::milliseconds delay) {
    auto fault = fake::Fault::of(fake::FaultKind::delay, "GET", "/v1/me/workspaces");
    fault.delay = delay;
    fault.times = std::nullopt;
    fake.state()->faults.add(fault);
  }

  // A third workspace that mountAccount() does not put in the catalog. It first appears when a
  // test adds it to the fake server and gives the user a role in it.
  const std::string kWorkspaceC = "0c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string kRootC = "1c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
};

// Covers both ways of sharing a refresh: refresh() is dropped by the refreshing_ flag, while
// refreshCatalog() ignores that flag and shares the run through catalogRefresh_.
TEST_F(RefreshTest, OneCatalogRefreshServesEveryCallerMeanwhile) {
  mountAccount();
  auto context = start();
  holdCatalogReplies(std::chrono::seconds(2));

  // Returns at once, because the fetch runs in a spawned task; the two-second delay keeps that
  // task busy through the next calls.
  context->refresh();
  context->refresh();  // dropped: one is running
  // The request must have reached the server before the next call. Otherwise refreshCatalog()
  // could be the one that starts the run, and the task the one that joins it.
  ASSERT_TRUE(eventually([&] { return catalogRequests() == 1; }));
  context->refreshCatalog({});  // joins the running one

  awaitWorkingSetSignals(1);
  EXPECT_EQ(catalogRequests(), 1u);
  // Three calls leave one signal: the dropped call raises none, and refreshCatalog() never signals
  // the working set itself. The catalog is unchanged, so the root stays quiet too.
  EXPECT_EQ(signals(), std::vector<ItemIdentifier>{ItemIdentifier::workingSet()});

  fake.state()->faults.clear();
  // Once the flag is cleared (just after the working set's signal) a new refresh runs.
  ASSERT_TRUE(eventually([&] {
    // The call sits inside the polled condition because a single one could still meet the set flag
    // and be dropped.
    context->refresh();
    return catalogRequests() == 2;
  }));
  awaitWorkingSetSignals(2);
  EXPECT_EQ(catalogRequests(), 2u);
}

// Three refreshes against one growing list: it holds one signal after the first, five after the
// second and nine after the third.
TEST_F(RefreshTest, SignalsFollowWhatTheCatalogChanged) {
  const AccountMount account = mountAccount();
  auto context = start();

  // The position kept since start-up equals the refreshed one, so refreshAccount() returns before
  // it signals the root; only the task's closing signal remains.
  context->refresh();  // nothing changed
  awaitWorkingSetSignals(1);
  EXPECT_EQ(signals(), std::vector<ItemIdentifier>{ItemIdentifier::workingSet()});

  {
    // The handle from state() is given up at the closing brace, before the refresh sends its
    // request to the same fake server.
    auto state = fake.state();
    state->addWorkspace(kWorkspaceC, "Research", "research", kRootC);
    state->setMembership(kUserID, kWorkspaceC, fake::Role::editor);
  }
  context->refresh();
  awaitWorkingSetSignals(2);
  // The root and the trash come before the workspace folder, and the working set last, since
  // refresh() signals it after refreshCatalog() has returned. A and B kept their entries and
  // revisions, so their folders are not signalled.
  EXPECT_EQ(signals(), (std::vector<ItemIdentifier>{ItemIdentifier::workingSet(), ItemIdentifier::rootContainer(),
                                                    ItemIdentifier::trashContainer(),
                                                    ItemIdentifier("workspace-" + kWorkspaceC),
                                                    ItemIdentifier::workingSet()}));

  // The record is loaded anew because the last refresh rewrote it; `account` still holds the
  // catalog without the third workspace.
  select(*AccountMount::load(settings()), kWorkspaceB, false);  // a revision change: B leaves the position
  context->refresh();
  awaitWorkingSetSignals(3);
  const auto all = signals();
  // Skips the one signal of the first refresh and the four of the second. B is now found only in
  // the previous position, which counts as a changed entry, so its folder is signalled although it
  // is no longer served.
  EXPECT_EQ(std::vector<ItemIdentifier>(all.begin() + 5, all.end()),
            (std::vector<ItemIdentifier>{ItemIdentifier::rootContainer(), ItemIdentifier::trashContainer(),
                                         ItemIdentifier("workspace-" + std::string(kWorkspaceB)),
                                         ItemIdentifier::workingSet()}));
}

// A workspace switched off, or gone from the catalog, gives its index (and
// the index's page cache) up at the next refresh; the others keep theirs.
TEST_F(RefreshTest, TheIndexesOfWorkspacesNoLongerServedAreClosed) {
  const AccountMount account = mountAccount();
  auto context = start();
  // Weak pointers, so the test does not keep an index alive itself. The shared pointer openIndex()
  // returns is dropped at the end of each statement, and expired() then tells whether the context
  // has let go of its own.
  std::map<std::string, std::weak_ptr<Index>> opened;
  for (const auto& entry : account.catalog().workspaces) {
    opened[entry.workspace.id] = context->openIndex(account.workspaceMount(entry.workspace));
  }
  const auto isOpen = [&](const std::string& id) { return !opened.at(id).expired(); };
  ASSERT_TRUE(isOpen(kWorkspaceA) && isOpen(kWorkspaceB));

  select(account, kWorkspaceB, false);
  // Called directly, the refresh runs on this thread and its indexes are closed by the time it
  // returns, so nothing has to be awaited.
  context->refreshMembership({});
  EXPECT_TRUE(isOpen(kWorkspaceA));
  EXPECT_FALSE(isOpen(kWorkspaceB));
  // Getting the very same object back shows that A's index stayed open, rather than being closed
  // and opened again. The first catalog entry is A.
  EXPECT_EQ(context->openIndex(account.workspaceMount(account.catalog().workspaces[0].workspace)),
            opened.at(kWorkspaceA).lock());

  // The second way out of the position: A is still selected but gone from the catalog. With B
  // already switched off, no index may remain.
  fake.state()->removeMembership(kUserID, kWorkspaceA);
  context->refreshMembership({});
  EXPECT_FALSE(isOpen(kWorkspaceA));
  EXPECT_EQ(context->openIndexCount(), 0u);
}

TEST_F(RefreshTest, AFailedRefreshIsLoggedAndStillSignalsTheWorkingSet) {
  mountAccount();
  auto context = start();
  auto fault = fake::Fault::error("GET", "/v1/me/workspaces", fake::ErrorCode::temporary_failure);
  // Without a count the fault lasts until it is cleared, so a repeated request would fail as well.
  fault.times = std::nullopt;
  fake.state()->faults.add(fault);

  context->refresh();
  awaitWorkingSetSignals(1);
  // The comparison is with the log call's format text, so the placeholder stays unfilled and the
  // error's own wording does not matter.
  ASSERT_TRUE(eventually([&] {
    const auto lines = finderLines(logs);
    return std::count(lines.begin(), lines.end(), "Membership refresh failed: %{private}s") == 1;
  }));
  for (const auto& entry : logs.entries()) {
    if (entry.format == "Membership refresh failed: %{private}s") {
      EXPECT_EQ(entry.level, log::Level::debug);
    }
  }
  fake.state()->faults.clear();
  // The task catches the failure itself and goes on to clear refreshing_. Were the flag left set,
  // this call would be dropped and the count of signals would stay at 1.
  context->refresh();
  awaitWorkingSetSignals(2);
}

// With push enabled and an environment present, pollsFinder() is false: refresh() signals on the
// calling thread and starts no task, so the checks need no waiting.
TEST_F(RefreshTest, PushRefreshOnlySignalsTheWorkingSet) {
  mountAccount();
  loadedSettings = pushSettings("enabled", "production");
  auto context = start();
  context->refresh();
  EXPECT_EQ(signals(), std::vector<ItemIdentifier>{ItemIdentifier::workingSet()});
  EXPECT_EQ(catalogRequests(), 0u);

  // A failed signal reaches the completion handler in signal(), which logs it; refresh() does not
  // throw. The first refresh's signal succeeded, hence exactly one line.
  system->setFailure(fp::InMemoryManager::Call::signalEnumerator,
                     std::make_exception_ptr(fp::Error(fp::Error::cannotSynchronize)));
  context->refresh();
  const auto lines = finderLines(logs);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Finder signal failed: %{private}s"), 1);
}

TEST_F(RefreshTest, TimerWakeAndNetworkStartRefreshes) {
  mountAccount();
  // This setting installs the push registrar and still polls, so the timer, the wake, the network
  // and the registrar can all be tried in one test.
  loadedSettings = pushSettings("probe", "development");
  // A trigger that comes while a refresh task is still ending is dropped, and
  // the working set is signalled just before that end. So each trigger gets
  // a context of its own, whose end joins its refresh: every count is exact.
  const auto refreshes = [&](const std::function<void()>& trigger) {
    const std::size_t before = catalogRequests();
    {
      auto context = start();
      trigger();
    }
    return catalogRequests() - before;
  };
  EXPECT_EQ(refreshes([&] {
              // Thirty seconds is when the timer first comes due. The signals of all these
              // contexts add up in one list, so the waits below ask for 1, then 2, then 3.
              clock.advance(std::chrono::seconds(30));
              awaitWorkingSetSignals(1);
            }),
            1u);
  EXPECT_EQ(refreshes([&] {
              wake->wake();
              awaitWorkingSetSignals(2);
            }),
            1u);
  // A path that is not satisfied returns from networkPathChanged() before the registrar or the
  // refresh is reached. No signal follows, so there is nothing to wait for.
  EXPECT_EQ(refreshes([&] { monitor->deliver(network::FakePathMonitor::unsatisfied()); }), 0u);
  EXPECT_EQ(refreshes([&] {
              monitor->deliver(network::FakePathMonitor::satisfied());
              awaitWorkingSetSignals(3);
            }),
            1u);
  // The registrar had no token: the network's return registered nothing.
  EXPECT_TRUE(fake.requests(fake::FakeHost::api, "PUT", "/v1/file-provider/push-registrations").empty());

  auto context = start();
  // Delivering a token makes the first registration. Its acceptance is awaited so that the
  // network's return below adds a separate second request: one for the token and one for the
  // return make 2.
  registry->deliverCredentials(Bytes{0x0a, 0xff});
  ASSERT_TRUE(eventually([&] {
    const auto lines = finderLines(logs);
    return std::count(lines.begin(), lines.end(), "Finder push registration accepted") == 1;
  }));
  monitor->deliver(network::FakePathMonitor::satisfied());
  ASSERT_TRUE(eventually([&] {
    return fake.requests(fake::FakeHost::api, "PUT", "/v1/file-provider/push-registrations").size() == 2;
  }));
}

// No account is mounted here, so currentAccount() is empty and refreshMembership() takes the
// legacy branch.
class LegacyRefreshTest : public RefreshTest {
 protected:
  void SetUp() override {
    // Overriding SetUp() replaces the base version, so it has to be called by hand, before the
    // fixture's settings and system are used.
    RefreshTest::SetUp();
    mount.emplace(kUserID, workspace(kWorkspaceA, kRootA), settings().server());
    mount->save(settings());
    domain = mount->domain(settings().mode());
    system->registerDomain(domain);
  }
  std::optional<Mount> mount;
};

TEST_F(LegacyRefreshTest, AChangedMembershipIsStoredAndSignalsTheRoot) {
  auto context = start();
  fake.state()->setMembership(kUserID, kWorkspaceA, fake::Role::reader);
  context->refreshMembership({});
  EXPECT_EQ(Mount::load(settings())->workspace.role, Components::Schemas::Workspace::rolePayload::reader);
  EXPECT_EQ(signals(), std::vector<ItemIdentifier>{ItemIdentifier::rootContainer()});
  // The stored record already has the reader role, so updateMembership() reports no change and the
  // root is not signalled again. The working set never appears, as only refresh() signals it.
  context->refreshMembership({});  // unchanged now
  EXPECT_EQ(signals().size(), 1u);
}

TEST_F(LegacyRefreshTest, ALostMembershipRevokesTheWorkspaceAndRemovesTheDomain) {
  auto context = start();
  // The identity still belongs to the same user but no longer lists the workspace, so the loop
  // finds no match and the revocation follows.
  fake.state()->removeMembership(kUserID, kWorkspaceA);
  const auto error = thrownBy([&] { context->refreshMembership({}); });
  try {
    std::rethrow_exception(error);
  } catch (const SyncError& refusal) {
    EXPECT_EQ(refusal.status(), 403);
    EXPECT_EQ(refusal.serviceCode(), SyncError::ServiceCode::forbidden);
    EXPECT_EQ(std::string(refusal.what()), "The Finder workspace membership was removed.");
  }
  // The error is thrown after the revocation, so both effects are already in place: the marker in
  // the mount's directory and the removal of the domain SetUp() registered.
  EXPECT_TRUE(std::filesystem::exists(mount->readDirectory(settings()) / "revoked"));
  EXPECT_TRUE(system->domains({}).empty());
}

TEST_F(LegacyRefreshTest, AnotherUsersIdentityRevokesNothing) {
  // Saved before start(), so the stored mount is also the start-up one and passes the location
  // check. The user id then differs from the signed-in identity's, which throws before the
  // workspaces are looked at.
  Mount someoneElse(kWorkspaceB, workspace(kWorkspaceA, kRootA), settings().server());  // another user id
  someoneElse.save(settings());
  auto context = start();
  const auto error = thrownBy([&] { context->refreshMembership({}); });
  EXPECT_EQ(viewOf(error).code, 3);  // signInRequired
  EXPECT_FALSE(std::filesystem::exists(someoneElse.readDirectory(settings()) / "revoked"));
  EXPECT_EQ(system->domains({}).size(), 1u);
}

}  // namespace
}  // namespace vantrel::testing
