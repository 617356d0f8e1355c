// The extension's frame: a failed start and what every request gets from
// it, the crash report of a failed start, and the request frame run with a
// stub operation (cancellation, the checks around the operation, the
// refresh after a forbidden reply, completed units).
#include "VantrelFileProvider/provider_extension.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "VantrelFileProvider/domain_context.h"
#include "VantrelFileProvider/extension_context.h"
#include "VantrelFileProvider/extension_test_support.h"
#include "VantrelFileProvider/finder_error.h"
#include "platform/fileprovider/basic_item.h"
#include "platform/fileprovider/error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel::testing {
namespace {

using Nothing = ProviderExtension::Nothing;

// What one request delivered to its completion.
struct Delivery {
  std::mutex mutex;
  std::condition_variable done;
  int calls = 0;
  std::exception_ptr error;

  // Counts the call and stores the error under one lock, so a waiter that sees the count also sees
  // the error that came with it.
  void deliver(std::exception_ptr delivered) {
    std::lock_guard lock(mutex);
    ++calls;
    error = std::move(delivered);
    done.notify_all();
  }
  bool await() {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; });
  }
};

class ProviderExtensionTest : public ExtensionTest {
 protected:
  // Wraps the hook that starts crash reporting so that a test can tell when it has run. The
  // wrapper keeps `this`, so the extension must not outlive the fixture.
  std::unique_ptr<ProviderExtension> makeExtension() {
    auto env = environment();
    auto start = env.startCrashReporting;
    env.startCrashReporting = [this, start] {
      const bool started = start();
      // Counted after start() has returned, so a count of 1 means that the start is over, not just
      // begun.
      ++crashStarts;
      return started;
    };
    return std::make_unique<ProviderExtension>(std::move(env));
  }

  // Runs `operation` through the frame on `identifier`; returns the
  // progress once the completion ran.
  std::shared_ptr<fp::Progress> run(ProviderExtension& extension, const fp::ItemIdentifier& identifier, bool writing,
                                    std::int64_t units, ProviderExtension::Operation<Nothing> operation,
                                    Delivery& delivery) {
    // `delivery` is held by reference and receives the error as the frame passes it on, without
    // mapping it for the Finder.
    auto progress = extension.startRequest<Nothing>(
        identifier, writing, units, std::move(operation),
        [&delivery](std::optional<Nothing>, std::exception_ptr error) { delivery.deliver(std::move(error)); });
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a timeout the caller still gets the progress.
    EXPECT_TRUE(delivery.await());
    return progress;
  }

  std::shared_ptr<const fp::Item> itemIn(const fp::ItemIdentifier& parent) {
    return std::make_shared<fp::BasicItem>(fp::BasicItem::Properties{
        .identifier = fp::ItemIdentifier("new"), .parent = parent, .filename = "Notes"});
  }

  // Atomic, because tests poll it while the extension may be starting crash reporting on another
  // thread.
  std::atomic<int> crashStarts = 0;
};

TEST_F(ProviderExtensionTest, AFailedStartAnswersEveryRequestWithItsError) {
  mountAccount();
  // Each entry breaks the start in its own way, one through the session's state and one through
  // the environment. It is applied before the extension is made, since the start happens in the
  // constructor.
  const std::vector<std::pair<const char*, std::function<void(ExtensionEnvironment&)>>> failures = {
      {"sign-out pending", [this](ExtensionEnvironment&) { session().beginSignOut({}); }},
      {"another domain",
       [](ExtensionEnvironment& env) { env.host.domain = fp::Domain{"vantrel-account-elsewhere", "Vantrel"}; }},
  };
  for (const auto& [what, arrange] : failures) {
    SCOPED_TRACE(what);
    auto env = environment();
    arrange(env);
    ProviderExtension extension(std::move(env));
    // No context is how a failed start shows; startError() then holds the reason.
    ASSERT_EQ(extension.domainContext(), nullptr);
    const ErrorView stored = viewOf(extension.startError());

    for (const auto& container : {fp::ItemIdentifier::rootContainer(), fp::ItemIdentifier::workingSet(),
                                  fp::ItemIdentifier::trashContainer(), fp::ItemIdentifier("workspace-x")}) {
      const ErrorView thrown = viewOf(thrownBy([&] { extension.enumerator(container, {}); }));
      // enumerator() throws the stored error as it is, whereas the requests below turn it into
      // notAuthenticated.
      EXPECT_EQ(thrown.domain, stored.domain);  // unmapped
      EXPECT_EQ(thrown.code, stored.code);
    }

    const fp::ItemVersion base{{1}, {1}};
    // All four requests are started before the first is awaited. Each completion shares ownership
    // of its Delivery, so a late call still has something to write to.
    std::vector<std::pair<std::shared_ptr<fp::Progress>, std::shared_ptr<Delivery>>> requests;
    auto add = [&](auto start) {
      auto delivery = std::make_shared<Delivery>();
      requests.emplace_back(start(delivery), delivery);
    };
    add([&](auto d) {
      return extension.fetchContents(fp::ItemIdentifier("x"), std::nullopt, {},
                                     [d](auto, auto, std::exception_ptr e) { d->deliver(e); });
    });
    add([&](auto d) {
      return extension.createItem(itemIn(fp::ItemIdentifier::rootContainer()), {}, std::nullopt, {}, {},
                                  [d](auto, auto, bool, std::exception_ptr e) { d->deliver(e); });
    });
    add([&](auto d) {
      return extension.modifyItem(itemIn(fp::ItemIdentifier::rootContainer()), base, fp::ItemFields::filename,
                                  std::nullopt, {}, {}, [d](auto, auto, bool, std::exception_ptr e) { d->deliver(e); });
    });
    add([&](auto d) {
      return extension.deleteItem(fp::ItemIdentifier("x"), base, {}, {}, [d](std::exception_ptr e) { d->deliver(e); });
    });
    for (auto& [progress, delivery] : requests) {
      ASSERT_TRUE(delivery->await());
      EXPECT_EQ(delivery->calls, 1);
      EXPECT_EQ(viewOf(delivery->error).domain, std::string(fp::kErrorDomain));
      // Both failures give the same code here, even the wrong domain, which has nothing to do with
      // signing in.
      EXPECT_EQ(viewOf(delivery->error).code, fp::Error::notAuthenticated);
      EXPECT_EQ(progress->completedUnitCount(), 0);
    }
    // The system may end an extension that never started properly, so invalidate() has to cope
    // without a context.
    EXPECT_NO_THROW(extension.invalidate());
    // beginSignOut() leaves this marker behind. Left in place it would make the next entry fail
    // for the wrong reason. remove() just returns false when there is no such file, as after the
    // second entry.
    std::filesystem::remove(directory() / "sign-out-pending");
  }
}

TEST_F(ProviderExtensionTest, AFailedStartIsReportedOnceWhileCrashReportingRuns) {
  mountAccount();
  struct Row {
    const char* what;
    bool reporting;
    bool fails;
    // How many events this row adds, not the total.
    std::size_t events;
  };
  for (const Row& row : std::vector<Row>{{"failed, reporting", true, true, 1},
                                         {"failed, no reporting", false, true, 0},
                                         {"started, reporting", true, false, 0}}) {
    SCOPED_TRACE(row.what);
    crashReportingRuns = row.reporting;
    // The fixture's counter would otherwise still hold 1 from the row before, and the wait below
    // would end at once.
    crashStarts = 0;
    // Sent events pile up over the rows, so each row compares against the count at its own start.
    // The second row, for example, begins with 1 and must end with 1.
    const std::size_t before = crashReporter.sentEvents().size();
    if (row.fails) session().beginSignOut({});
    {
      auto extension = makeExtension();
      ASSERT_TRUE(eventually([&] { return crashStarts == 1; }));
      // An empty task that is waited for: work posted to the main executor earlier, such as
      // sending the report, is done once it returns.
      mainExecutor->postAndWait([] {});
    }
    const auto events = crashReporter.sentEvents();
    // ASSERT, because the lines below read events.back(), which needs at least one event.
    ASSERT_EQ(events.size() - before, row.events);
    if (row.events == 1) {
      ASSERT_EQ(events.back().exceptions.size(), 1u);
      EXPECT_EQ(events.back().exceptions[0].type, "Vantrel.FinderStartup");
    }
    std::filesystem::remove(directory() / "sign-out-pending");
  }
}

TEST_F(ProviderExtensionTest, ASuccessfulRequestCompletesAllItsUnits) {
  const AccountMount account = mountAccount();
  auto extension = makeExtension();
  const auto item = account.identifier(account.catalog().workspaces[0].workspace, kItem);
  for (const std::int64_t units : {ProviderExtension::kRequestUnits, ProviderExtension::kWriteUnits}) {
    Delivery delivery;
    // The `writing` flag is derived from the unit count, so the two constants have to differ for
    // both kinds of request to be covered.
    auto progress = run(*extension, item, units == ProviderExtension::kWriteUnits, units,
                        [](const ExtensionContext& context, fp::Progress&, std::stop_token) {
                          // The context is chosen from the identifier alone: the item was built
                          // with the catalog's first workspace, and that is the one the operation
                          // must see.
                          EXPECT_EQ(context.sync().mount().workspace.id, kWorkspaceA);
                          return Nothing{};
                        },
                        delivery);
    EXPECT_EQ(delivery.error, nullptr);
    // The operation does not touch its progress, so it is the frame that completes the units after
    // a success.
    EXPECT_EQ(progress->completedUnitCount(), units);
  }

  Delivery failed;
  // With a throwing operation the units stay at zero, which keeps a failed request from looking
  // finished.
  auto progress = run(*extension, item, false, 1,
                      [](const ExtensionContext&, fp::Progress&, std::stop_token) -> Nothing { throw SyncError::integrity(); },
                      failed);
  EXPECT_NE(failed.error, nullptr);
  EXPECT_EQ(progress->completedUnitCount(), 0);
}

TEST_F(ProviderExtensionTest, CancellingTheProgressStopsTheOperation) {
  const AccountMount account = mountAccount();
  auto extension = makeExtension();
  const auto item = account.identifier(account.catalog().workspaces[0].workspace, kItem);
  std::atomic<bool> waiting = false;
  Delivery delivery;
  // Started directly and not through run(), which would block until the completion and leave no
  // chance to cancel.
  auto progress = extension->startRequest<Nothing>(
      item, false, 1,
      [&](const ExtensionContext&, fp::Progress&, std::stop_token stop) -> Nothing {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        waiting = true;
        // The predicate is constantly false, so this returns when a stop is requested and for no
        // other reason. The wait with a stop token needs condition_variable_any; the plain
        // condition_variable has none.
        never.wait(lock, stop, [] { return false; });
        throw CancellationError();
      },
      [&](std::optional<Nothing>, std::exception_ptr error) { delivery.deliver(finderError(error)); });
  // Makes sure the operation is running; cancelled earlier, the request might end before reaching
  // it and prove nothing about the stop token.
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  progress->cancel();
  ASSERT_TRUE(delivery.await());
  extension.reset();  // joins the request
  EXPECT_EQ(delivery.calls, 1);
  EXPECT_EQ(viewOf(delivery.error).domain, "NSCocoaErrorDomain");
  EXPECT_EQ(viewOf(delivery.error).code, CocoaError::userCancelled);
}

TEST_F(ProviderExtensionTest, TheSecondCheckCatchesAChangeDuringTheOperation) {
  const AccountMount account = mountAccount();
  auto extension = makeExtension();
  const auto item = account.identifier(account.catalog().workspaces[0].workspace, kItem);
  Delivery delivery;
  auto progress = run(*extension, item, false, 1,
                      [&](const ExtensionContext&, fp::Progress&, std::stop_token) {
                        // The operation switches its own workspace off and then succeeds. The
                        // first check has passed by then, so the one after the operation has to
                        // turn the result into an error.
                        select(account, kWorkspaceA, false);
                        return Nothing{};
                      },
                      delivery);
  EXPECT_EQ(viewOf(delivery.error).code, 4);  // expiredAnchor: the selection changed
  EXPECT_EQ(progress->completedUnitCount(), 0);
}

TEST_F(ProviderExtensionTest, OnlyAForbiddenReplyOfTheOperationRefreshesTheDomain) {
  const AccountMount account = mountAccount();
  const auto itemA = account.identifier(account.catalog().workspaces[0].workspace, kItem);
  const auto itemB = account.identifier(account.catalog().workspaces[1].workspace, kItem);
  const auto forbidden = [](const ExtensionContext&, fp::Progress&, std::stop_token) -> Nothing {
    // The status is 409 and the service code says forbidden: the refresh has to go by the code,
    // not by the HTTP status.
    throw SyncError::api(409, SyncError::ServiceCode::forbidden, "Revoked.");
  };
  {
    auto extension = makeExtension();
    Delivery delivery;
    run(*extension, itemA, false, 1, forbidden, delivery);
    // The refresh runs on after the request has been answered, so its signal has to be waited for.
    ASSERT_TRUE(eventually([&] { return !signals().empty(); }));
    extension.reset();  // joins the refresh
    EXPECT_EQ(catalogRequests(), 1u);
    EXPECT_EQ(signals(), std::vector<fp::ItemIdentifier>{fp::ItemIdentifier::workingSet()});
  }
  // Done after the first extension is gone, so this change cannot mix with its refresh.
  select(account, kWorkspaceB, false);
  {
    auto extension = makeExtension();
    Delivery delivery;
    run(*extension, itemB, false, 1, forbidden, delivery);  // the context cannot be made
    EXPECT_EQ(viewOf(delivery.error).code, fp::Error::noSuchItem);
    extension.reset();
    // Still the one request from the first part. The operation did not run for workspace B, and an
    // error met while making the context does not lead to a refresh.
    EXPECT_EQ(catalogRequests(), 1u);
  }
}

}  // namespace
}  // namespace vantrel::testing
