// The application's Manager against a real host behind a real socket.
#include "host/client/socket_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "host/manager_server.h"
#include "host/test_host.h"
#include "platform/base/error.h"
#include "platform/fileprovider/enumerator.h"
#include "platform/fileprovider/error.h"
#include "platform/fileprovider/observer_test_support.h"

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;
const fp::Domain kDomain{"work", "Work"};

// Runs host, server and client in one process. The order of the members matters: test_ supplies
// the folder for socket_, and server_ is built at that path before manager_. Destruction goes the
// other way, so the managers' threads are joined while the server can still answer them.
class SocketManagerTest : public ::testing::Test {
 protected:
  SocketManagerTest() {
    test_.service().put("a", {ItemIdentifier::rootContainer().rawValue(), "a.txt", false, "alpha", 1});
    test_.service().put("b", {ItemIdentifier::rootContainer().rawValue(), "b.txt", false, "beta", 1});
    // managerFor() finds only registered domains, so without this call first domain_ would be null
    // and the sync would have no domain to work on.
    manager_.addDomain(kDomain, {});
    domain_ = manager_.managerFor(kDomain, {});
    test_.syncAll(ItemIdentifier::workingSet(), kDomain.identifier);
  }

  TestHost test_;
  // The initialiser also restricts the folder to its owner. As members are initialised in order,
  // that mode is set before server_ starts.
  std::filesystem::path socket_ = [this] {
    ::chmod(test_.folder().c_str(), 0700);
    return test_.folder() / "fileproviderd.sock";
  }();
  // Hands each request to the host unchanged, so the tests cover the path from client call to host
  // and back.
  ManagerServer server_{socket_, [this](const std::string& method, const nlohmann::json& params,
                                        const ProgressSink& progress, const NoticeSink& notice,
                                        std::stop_token stop) {
                          return test_.host().handle(method, params, progress, notice, std::move(stop));
                        }};
  SocketManager manager_{socket_};
  std::shared_ptr<fp::Manager> domain_;
};

// The File Provider code of a call that failed.
template <typename Call>
std::optional<std::int64_t> fileProviderFailure(Call call) {
  // Other exception types pass through and fail the test; nullopt means that the call succeeded.
  try {
    call();
  } catch (const fp::Error& error) {
    return error.code();
  }
  return std::nullopt;
}

TEST_F(SocketManagerTest, DomainsAndTheCallsOnADomainReachTheHost) {
  ASSERT_TRUE(domain_);
  EXPECT_EQ(manager_.domains({}), std::vector<fp::Domain>{kDomain});
  EXPECT_FALSE(manager_.managerFor({"other", "Other"}, {}));
  // manager_ is bound to no domain, so this fails in the client and sends no request.
  EXPECT_THROW(manager_.evict(ItemIdentifier("a"), {}), std::logic_error);

  // A signal is taken by the host, and its completion says so.
  std::mutex mutex;
  std::condition_variable signalled;
  // Two levels of empty: no value means that the completion has not run yet, while a null pointer
  // inside means that it ran without an error.
  std::optional<std::exception_ptr> outcome;
  domain_->signalEnumerator(ItemIdentifier::rootContainer(), [&](std::exception_ptr error) {
    std::lock_guard lock(mutex);
    outcome = error;
    signalled.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // The completion comes from another thread and uses these locals by reference, so the test
    // must not go on before it has run.
    signalled.wait(lock, [&] { return outcome.has_value(); });
  }
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(test_.domain(kDomain.identifier).signalledContainers(),
            std::vector<ItemIdentifier>{ItemIdentifier::rootContainer()});

  // Where an item is shown, and back.
  const std::filesystem::path visible = domain_->userVisibleURL(ItemIdentifier("a"), {});
  EXPECT_EQ(visible, test_.folder() / "visible" / "Work" / "a.txt");
  EXPECT_EQ(manager_.identifierForUserVisibleFile(visible, {}),
            (fp::UserVisibleItem{ItemIdentifier("a"), kDomain.identifier}));
  // A file outside the domains is no error: both fields come back unset. A path where nothing
  // exists is one, as checked next.
  EXPECT_EQ(manager_.identifierForUserVisibleFile(test_.localFile("elsewhere"), {}), fp::UserVisibleItem{});
  try {
    manager_.identifierForUserVisibleFile(test_.folder() / "nothing-here", {});
    ADD_FAILURE() << "no error for a missing file";
  } catch (const POSIXError& error) {
    EXPECT_EQ(error.code(), ENOENT);
  }
  EXPECT_TRUE(domain_->temporaryDirectory({}).is_absolute());

  // Errors keep their domain and code across the socket.
  EXPECT_EQ(fileProviderFailure([&] { domain_->userVisibleURL(ItemIdentifier("missing"), {}); }),
            fp::Error::noSuchItem);
  // Before the fetch there is no local content to evict, and the host answers noSuchItem. After it
  // the same call succeeds and leaves the item dataless.
  EXPECT_EQ(fileProviderFailure([&] { domain_->evict(ItemIdentifier("a"), {}); }), fp::Error::noSuchItem);
  test_.fetch(ItemIdentifier("a"), kDomain.identifier);
  domain_->evict(ItemIdentifier("a"), {});
  EXPECT_EQ(test_.domain(kDomain.identifier).replica().item(ItemIdentifier("a"))->content, ContentState::dataless);
  domain_->waitForChangesBelow(ItemIdentifier::rootContainer(), {});

  // Nothing was kept back, so the daemon answers null and the optional path is empty.
  EXPECT_FALSE(manager_.removeDomain(kDomain, fp::DomainRemovalMode::preserveDirtyUserData, {}));
  EXPECT_TRUE(manager_.domains({}).empty());
}

TEST_F(SocketManagerTest, MaterializedItemsComeInPagesAndObserversHearOfEveryChange) {
  // Atomic because the test later reads it without the mutex. The handler still counts under the
  // mutex, so that a waiter cannot miss the notification between its check and its sleep.
  std::atomic<int> changes = 0;
  std::mutex mutex;
  std::condition_variable changed;
  const auto waitForChanges = [&](int count) {
    std::unique_lock lock(mutex);
    // At least `count`, not exactly: one fetch may cause more than one notice.
    changed.wait(lock, [&] { return changes >= count; });
  };
  // Registered before the first fetch, since the call waits for the connection's first attempt and
  // later changes are then reported.
  auto observation = manager_.observeMaterializedItems([&] {
    std::lock_guard lock(mutex);
    ++changes;
    changed.notify_all();
  });
  test_.fetch(ItemIdentifier("a"), kDomain.identifier);
  waitForChanges(1);
  test_.fetch(ItemIdentifier("b"), kDomain.identifier);
  waitForChanges(2);

  const auto enumerator = domain_->enumeratorForMaterializedItems();
  std::vector<std::string> listed;
  fp::Page page;
  // The observer asks for one item at a time, so two items take several rounds, each starting from
  // the page the last report named. The bound of 10 keeps an enumeration that never ends from
  // hanging the test.
  for (int pages = 0; pages < 10; ++pages) {
    auto observer = std::make_shared<fp::testing::RecordingEnumerationObserver>(1);
    enumerator->enumerateItems(observer, page);
    const auto report = observer->waitForFinish();
    ASSERT_TRUE(report && !report->error);
    ASSERT_LE(report->items.size(), 1u);
    for (const auto& item : report->items) listed.push_back(item->filename());
    if (!report->nextPage) break;
    page = *report->nextPage;
  }
  // Sorted because the test makes no demand on the order of the items.
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"a.txt", "b.txt"}));

  // Once cancelled, the handler is not running and is never called again.
  observation->cancel();
  const int seen = changes;
  domain_->evict(ItemIdentifier("a"), {});
  domain_->evict(ItemIdentifier("b"), {});
  test_.fetch(ItemIdentifier("a"), kDomain.identifier);
  EXPECT_EQ(changes, seen);

  // An invalidated enumerator must still finish its observer, with an error; otherwise
  // waitForFinish() would have nothing to report.
  enumerator->invalidate();
  auto observer = std::make_shared<fp::testing::RecordingEnumerationObserver>();
  enumerator->enumerateItems(observer, {});
  EXPECT_TRUE(observer->waitForFinish()->error);
}

TEST(SocketManagerWithoutHostTest, CallsFailAsNotRunningAndAnObservationEndsWithoutIt) {
  SocketManager manager(std::filesystem::temp_directory_path() / "vantrel-no-such-host.sock");
  try {
    manager.domains({});
    ADD_FAILURE() << "no error";
  } catch (const POSIXError& error) {
    // The socket file does not exist, for which connect() itself gives ENOENT; callers see the
    // single code that means no daemon is running.
    EXPECT_EQ(error.code(), ECONNREFUSED);
  }
  // Must return although nobody listens: the failed attempt releases the wait. The watcher goes on
  // trying after reset(), until the manager's destructor stops it, even in the middle of its
  // pause.
  auto observation = manager.observeMaterializedItems([] {});
  observation.reset();
}

}  // namespace
}  // namespace vantrel::host
