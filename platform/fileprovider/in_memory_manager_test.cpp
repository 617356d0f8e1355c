/*
 * Exercises the in-memory manager through the Manager interface and through setup calls that stand
 * in for the system, such as registerDomain, setFailure and setMaterializedItems. The object a
 * test constructs holds the state, and managerFor hands out managers bound to one domain that act
 * on that same state. What is set on the system is therefore seen through a bound manager, and
 * calls through either end up in one log, read with calls(). The setup calls leave no entry in
 * that log, while domains() does, so the order of reads matters where a test counts entries. The
 * last tests share a fixture with a small item tree and cover paging, eviction and observers.
 */
#include "platform/fileprovider/in_memory_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/fileprovider/basic_item.h"
#include "platform/fileprovider/error.h"
#include "platform/fileprovider/observer_test_support.h"

namespace vantrel::fp {
namespace {

using Call = InMemoryManager::Call;
using RecordedCall = InMemoryManager::RecordedCall;

const Domain kAccount{"vantrel-account-00ff", "Vantrel"};
const Domain kLegacy{"tolvo-v1-staging-W", "Design"};

// The file name repeats the identifier, and the properties not set here stay at whatever BasicItem
// gives them. The tests tell items apart by identifier and parent only.
std::shared_ptr<const Item> item(const char* identifier, const ItemIdentifier& parent) {
  return std::make_shared<const BasicItem>(
      BasicItem::Properties{.identifier = ItemIdentifier(identifier), .parent = parent, .filename = identifier});
}

// Keeps order and duplicates, so comparing the result also checks the order of a listing.
std::vector<std::string> rawValues(const std::vector<std::shared_ptr<const Item>>& items) {
  std::vector<std::string> result;
  for (const auto& each : items) result.push_back(each->itemIdentifier().rawValue());
  return result;
}

// The code of the platform error in `error`.
std::int64_t codeOf(const std::exception_ptr& error) { return describeError(error).code; }

// Asks through domains(), which the manager records as a call. Check the size or the back of
// calls() before using this helper, or its own entry is included.
std::vector<std::string> identifiers(Manager& manager) {
  std::vector<std::string> result;
  for (const auto& domain : manager.domains({})) result.push_back(domain.identifier);
  return result;
}

TEST(InMemoryManager, RemovalReportsPreservedFilesOnlyWhenAskedToPreserve) {
  struct Row {
    DomainRemovalMode mode;
    // The location set before the removal; none means that there are no files to preserve.
    std::optional<std::filesystem::path> dirty;
    std::optional<std::filesystem::path> expected;
  };
  const Row rows[] = {
      {DomainRemovalMode::preserveDirtyUserData, "/tmp/kept", "/tmp/kept"},
      {DomainRemovalMode::preserveDirtyUserData, std::nullopt, std::nullopt},
      {DomainRemovalMode::removeAll, "/tmp/kept", std::nullopt},
  };
  // A fresh manager for each row keeps the call log and the preserved location of one row out of
  // the next.
  for (const auto& row : rows) {
    InMemoryManager manager;
    manager.registerDomain(kAccount);
    manager.registerDomain(kLegacy);
    manager.setPreservedLocation(kLegacy.identifier, row.dirty);

    EXPECT_EQ(manager.removeDomain(kLegacy, row.mode, {}), row.expected);
    EXPECT_EQ(identifiers(manager), std::vector<std::string>{kAccount.identifier});
    // Looks at the front, since identifiers() above has already appended a domains entry. The two
    // registrations are not recorded, so the removal is the first call.
    EXPECT_EQ(manager.calls().front(), (RecordedCall{Call::removeDomain, kLegacy, row.mode}));

    // The dirty files went with the domain: registering it again starts clean.
    manager.registerDomain(kLegacy);
    // The location is not set again after the first removal, so even the first row, which returned
    // /tmp/kept before, now has nothing to report.
    EXPECT_EQ(manager.removeDomain(kLegacy, DomainRemovalMode::preserveDirtyUserData, {}),
              std::nullopt);
  }
}

TEST(InMemoryManager, DomainsAreKeyedByIdentifierAlone) {
  InMemoryManager manager;
  manager.registerDomain(kAccount);
  manager.registerDomain(kLegacy);
  manager.registerDomain(Domain{kAccount.identifier, "Renamed", false, true, true});
  const std::vector<Domain> expected{Domain{kAccount.identifier, "Renamed", false, true, true},
                                     kLegacy};
  EXPECT_EQ(manager.domains({}), expected);  // replaced in place, order kept

  // Another display name still names the same domain.
  manager.removeDomain(Domain{kAccount.identifier, "Other"}, DomainRemovalMode::removeAll, {});
  EXPECT_EQ(identifiers(manager), std::vector<std::string>{kLegacy.identifier});

  // A domain that is not registered: nothing changes, nothing to report.
  EXPECT_EQ(manager.removeDomain(kAccount, DomainRemovalMode::preserveDirtyUserData, {}),
            std::nullopt);
  EXPECT_EQ(identifiers(manager), std::vector<std::string>{kLegacy.identifier});
}

TEST(InMemoryManager, ManagerForADomainSharesTheSystem) {
  InMemoryManager system;
  // Same identifier and name as kAccount, with one flag given explicitly. The lookup below passes
  // kAccount, so comparing with this value checks that the binding takes the registered domain and
  // not the argument.
  const Domain disabled{kAccount.identifier, "Vantrel", false};
  system.registerDomain(disabled);

  // An unregistered domain gives a null manager and no exception; the lookup is recorded all the
  // same, as the expected log below shows.
  EXPECT_EQ(system.managerFor(kLegacy, {}), nullptr);

  const auto manager = system.managerFor(kAccount, {});
  ASSERT_NE(manager, nullptr);
  // Bound to the registered domain, with the system's flags.
  EXPECT_EQ(dynamic_cast<InMemoryManager&>(*manager).boundDomain(), disabled);
  EXPECT_FALSE(system.boundDomain().has_value());

  // Removing through the bound manager must empty the list seen through the system object, which
  // shows that the two share one registry.
  manager->removeDomain(kAccount, DomainRemovalMode::preserveDirtyUserData, {});
  EXPECT_TRUE(system.domains({}).empty());
  // One log in call order, whichever object received the call. The last entry comes from the
  // domains() check just above; it names no domain and no mode.
  const std::vector<RecordedCall> expected{
      {Call::managerFor, kLegacy, std::nullopt},
      {Call::managerFor, kAccount, std::nullopt},
      {Call::removeDomain, kAccount, DomainRemovalMode::preserveDirtyUserData},
      {Call::domains, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(system.calls(), expected);
}

TEST(InMemoryManager, InjectedFailuresAndCancellationThrowWithoutEffect) {
  const std::vector<std::function<void(Manager&, std::stop_token)>> calls{
      [](Manager& m, std::stop_token stop) { m.domains(stop); },
      [](Manager& m, std::stop_token stop) {
        m.removeDomain(kAccount, DomainRemovalMode::preserveDirtyUserData, stop);
      },
      [](Manager& m, std::stop_token stop) { m.managerFor(kAccount, stop); },
  };
  // Parallel to the list above: kinds[i] must name the call that calls[i] makes, so extend both in
  // the same order.
  const Call kinds[] = {Call::domains, Call::removeDomain, Call::managerFor};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    InMemoryManager manager;
    manager.registerDomain(kAccount);

    manager.setFailure(kinds[i], std::make_exception_ptr(Error(Error::notAuthenticated)));
    try {
      calls[i](manager, {});
      // Reached only when the call returned normally. ADD_FAILURE records the failure without
      // throwing, so the rest of the pass still runs.
      ADD_FAILURE() << "the injected failure was not thrown";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), Error::notAuthenticated);
    }

    std::stop_source stopped;
    stopped.request_stop();
    // The injected failure has to be cleared first, so that the already stopped token is the only
    // reason left for the call to throw.
    manager.setFailure(kinds[i], nullptr);
    EXPECT_THROW(calls[i](manager, stopped.get_token()), CancellationError);

    // Must come before the successful call and identifiers() below, which both add entries.
    EXPECT_EQ(manager.calls().size(), 2u);  // both attempts were recorded
    EXPECT_EQ(manager.calls().back().call, kinds[i]);
    calls[i](manager, {});  // cleared: the call works again
    // The third attempt takes effect: after a successful removal no domain is left, while the
    // other two calls leave kAccount registered.
    EXPECT_EQ(identifiers(manager).size(), kinds[i] == Call::removeDomain ? 0u : 1u);
  }
}

// Eight threads work through 400 domains in separate ranges of 50; thread 3, for example, handles
// d150 to d199. No two threads remove the same domain, so the final state is the same for any
// interleaving.
TEST(InMemoryManager, ConcurrentCallsKeepOneConsistentState) {
  InMemoryManager system;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    system.registerDomain(Domain{"d" + std::to_string(i), "D"});
  }
  {
    // The enclosing block matters: leaving it destroys the jthreads, which joins them, so the
    // checks below run after all the work is done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&system, t] {
        for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
          const Domain domain{"d" + std::to_string(i), "D"};
          auto manager = system.managerFor(domain, {});
          // A fatal assertion returns from the lambda only, so a failure here ends this thread's
          // share and not the test.
          ASSERT_NE(manager, nullptr);
          manager->removeDomain(domain, DomainRemovalMode::removeAll, {});
          // The list is discarded; the call is there to read the registry while other threads
          // remove from it.
          system.domains({});
        }
      });
    }
  }
  EXPECT_TRUE(system.domains({}).empty());
  // Three calls per domain, 3 * 8 * 50 = 1200, plus the domains() call on the line above, makes
  // 1201. A lost entry would show up here.
  EXPECT_EQ(system.calls().size(), 3u * kThreads * kPerThread + 1);
}

TEST(InMemoryManager, RecordsSignalsInOrderAndCanFailThem) {
  InMemoryManager system;
  system.registerDomain(kAccount);
  const auto manager = system.managerFor(kAccount, {});
  std::vector<std::exception_ptr> answers;
  // The handler writes to a local vector that is read below without waiting, so the test relies on
  // the answer arriving before signalEnumerator returns.
  const auto signal = [&](const ItemIdentifier& container) {
    manager->signalEnumerator(container, [&](std::exception_ptr error) { answers.push_back(error); });
  };
  signal(ItemIdentifier::rootContainer());
  signal(ItemIdentifier::trashContainer());
  system.setFailure(Call::signalEnumerator, std::make_exception_ptr(Error(Error::notAuthenticated)));
  signal(ItemIdentifier::workingSet());

  // The working set is listed although its signal is made to fail: a failed signal is still
  // recorded.
  const std::vector<ItemIdentifier> expected{ItemIdentifier::rootContainer(), ItemIdentifier::trashContainer(),
                                             ItemIdentifier::workingSet()};
  EXPECT_EQ(system.signals(), expected);
  // Fatal on purpose, because the lines below index into the vector.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], nullptr);
  EXPECT_EQ(answers[1], nullptr);
  EXPECT_EQ(codeOf(answers[2]), Error::notAuthenticated);
  EXPECT_EQ(system.calls().back(), (RecordedCall{.call = Call::signalEnumerator,
                                                 .domain = kAccount,
                                                 .item = ItemIdentifier::workingSet()}));
}

TEST(InMemoryManager, CallsOnOneDomainNeedThatDomainsManager) {
  InMemoryManager system;
  const ItemIdentifier root = ItemIdentifier::rootContainer();
  // These calls need a bound domain, and the system object has none. The completion handler must
  // not run either: the mistake is reported by the throw alone.
  const std::vector<std::function<void()>> calls{
      [&] { system.signalEnumerator(root, [](std::exception_ptr) { ADD_FAILURE(); }); },
      [&] { system.temporaryDirectory({}); },
      [&] { system.waitForChangesBelow(root, {}); },
      [&] { system.evict(root, {}); },
      [&] { system.userVisibleURL(root, {}); },
      [&] { system.enumeratorForMaterializedItems(); },
  };
  for (const auto& call : calls) EXPECT_THROW(call(), std::logic_error);
  // The throw comes before recording, unlike injected failures and cancellation, which leave an
  // entry.
  EXPECT_TRUE(system.calls().empty());
}

TEST(InMemoryManager, AnswersTheLocationsAndTheTemporaryDirectoryItWasGiven) {
  InMemoryManager system;
  system.registerDomain(kAccount);
  const auto manager = system.managerFor(kAccount, {});
  const ItemIdentifier plan("w1:plan");

  // A try block instead of EXPECT_THROW, because the code is checked as well as the type. A
  // missing temporary directory is a CocoaError, while a missing user-visible URL below is an
  // Error.
  try {
    manager->temporaryDirectory({});
    ADD_FAILURE() << "no temporary directory was set";
  } catch (const CocoaError& error) {
    EXPECT_EQ(error.code(), CocoaError::fileNoSuchFile);
  }
  system.setTemporaryDirectory(kAccount.identifier, "/tmp/replica/tmp");
  EXPECT_EQ(manager->temporaryDirectory({}), "/tmp/replica/tmp");

  EXPECT_THROW(manager->userVisibleURL(plan, {}), Error);
  // One setting serves both directions: item to path, and path back to item and domain. A path
  // that was never set gives an empty UserVisibleItem and no exception.
  system.setUserVisibleURL(kAccount.identifier, plan, "/home/u/Vantrel/Team/Plan");
  EXPECT_EQ(manager->userVisibleURL(plan, {}), "/home/u/Vantrel/Team/Plan");
  EXPECT_EQ(system.identifierForUserVisibleFile("/home/u/Vantrel/Team/Plan", {}),
            (UserVisibleItem{plan, kAccount.identifier}));
  EXPECT_EQ(system.identifierForUserVisibleFile("/home/u/Documents/Plan", {}), UserVisibleItem{});
}

// In contrast to registerDomain, which replaces the whole entry, addDomain on a known identifier
// takes over the new name and keeps the registered flags. An unknown domain is appended.
TEST(InMemoryManager, AddingAKnownDomainRenamesItAndKeepsTheSystemsFlags) {
  InMemoryManager system;
  system.registerDomain(Domain{kAccount.identifier, "Vantrel", false, true, false});
  system.addDomain(Domain{kAccount.identifier, "Renamed"}, {});
  system.addDomain(kLegacy, {});
  EXPECT_EQ(system.domains({}), (std::vector<Domain>{{kAccount.identifier, "Renamed", false, true, false}, kLegacy}));
}

// A folder with two files, and a file at the top.
class MaterializedItemsTest : public ::testing::Test {
 protected:
  // The domain must be registered before managerFor, which returns null for an unknown one. The
  // order of the items matters too, since the paging tests expect exactly this order.
  MaterializedItemsTest() {
    system_.registerDomain(kAccount);
    manager_ = system_.managerFor(kAccount, {});
    system_.setMaterializedItems(kAccount.identifier,
                                 {item("folder", ItemIdentifier::rootContainer()), item("a", ItemIdentifier("folder")),
                                  item("b", ItemIdentifier("folder")), item("c", ItemIdentifier::rootContainer())});
  }

  // Every page of a listing with the observers' suggested size, in order.
  std::vector<std::vector<std::string>> pages(std::optional<int> suggested) {
    auto enumerator = manager_->enumeratorForMaterializedItems();
    std::vector<std::vector<std::string>> result;
    Page page;
    for (;;) {
      // A new observer per page, so that finishes counts the ends of this page alone.
      auto observer = std::make_shared<testing::RecordingEnumerationObserver>(suggested);
      enumerator->enumerateItems(observer, page);
      const auto listed = observer->waitForFinish();
      // A failed listing gives no pages at all. A good one has at least one page, even if that
      // page is empty, so the two cannot be confused.
      if (!listed || listed->error || listed->finishes != 1) return {};
      result.push_back(rawValues(listed->items));
      if (!listed->nextPage) return result;
      page = *listed->nextPage;
    }
  }

  InMemoryManager system_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(MaterializedItemsTest, ListsInPagesOfTheSuggestedSize) {
  using Pages = std::vector<std::vector<std::string>>;
  EXPECT_EQ(pages(std::nullopt), (Pages{{"folder", "a", "b", "c"}}));
  // Zero and negative sizes are raised to one item per page; a page of no items would never
  // advance.
  EXPECT_EQ(pages(0), (Pages{{"folder"}, {"a"}, {"b"}, {"c"}}));
  EXPECT_EQ(pages(-5), (Pages{{"folder"}, {"a"}, {"b"}, {"c"}}));
  // Four items in pages of three: the first page is full and carries a next marker, the second
  // holds the one left over and ends the listing.
  EXPECT_EQ(pages(3), (Pages{{"folder", "a", "b"}, {"c"}}));
}

TEST_F(MaterializedItemsTest, PagesFailForForeignMarkersInvalidationAndInjectedFailures) {
  const auto enumerator = manager_->enumeratorForMaterializedItems();
  // Gives the error code only if the page finished exactly once and delivered no items; otherwise
  // 0, which matches none of the expected codes.
  const auto failure = [&](const Page& page) {
    auto observer = std::make_shared<testing::RecordingEnumerationObserver>();
    enumerator->enumerateItems(observer, page);
    const auto listed = observer->waitForFinish();
    return listed && listed->items.empty() && listed->finishes == 1 ? codeOf(listed->error) : 0;
  };
  EXPECT_EQ(failure(bytesOf("9")), Error::pageExpired);
  EXPECT_EQ(failure(initialPageSortedByName()), Error::pageExpired);
  // Set after the enumerator was made, and still effective: the failure is looked up when a page
  // is requested.
  system_.setFailure(Call::enumeratorForMaterializedItems, std::make_exception_ptr(Error(Error::serverUnreachable)));
  EXPECT_EQ(failure({}), Error::serverUnreachable);
  // The injected failure is still set, so this also fixes the precedence: invalidation wins over
  // it.
  enumerator->invalidate();
  EXPECT_EQ(failure({}), CocoaError::userCancelled);
}

TEST_F(MaterializedItemsTest, EvictingAFolderDropsWhatIsBelowItAndNotifiesObservers) {
  int changes = 0;
  auto observation = system_.observeMaterializedItems([&] { ++changes; });

  manager_->evict(ItemIdentifier("folder"), {});
  // Evicting the folder takes a and b with it, yet observers are told once, not once per item.
  EXPECT_EQ(rawValues(system_.materializedItems(kAccount.identifier)), std::vector<std::string>{"c"});
  EXPECT_EQ(changes, 1);

  try {
    manager_->evict(ItemIdentifier("a"), {});  // already gone with its folder
    ADD_FAILURE() << "evicted an item that is not materialized";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), Error::noSuchItem);
  }
  // The failed eviction changed nothing, so it must not notify.
  EXPECT_EQ(changes, 1);

  observation->cancel();
  manager_->evict(ItemIdentifier("c"), {});
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(system_.materializedItems(kAccount.identifier).empty());
}

TEST_F(MaterializedItemsTest, AnObserverMayStopObservingFromItsOwnCall) {
  int changes = 0;
  // Declared before the observer is registered, so that the lambda can capture it by reference and
  // find it assigned by the time it is called.
  std::unique_ptr<Observation> observation;
  observation = system_.observeMaterializedItems([&] {
    ++changes;
    observation->cancel();
  });
  // The first replacement calls the observer, which cancels itself during the call; that must
  // neither deadlock nor upset the notification in progress. The second must no longer reach it.
  system_.setMaterializedItems(kAccount.identifier, {});
  system_.setMaterializedItems(kAccount.identifier, {});
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace vantrel::fp
