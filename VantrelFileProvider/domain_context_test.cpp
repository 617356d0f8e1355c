// The domain context: its start-up and the order of its failures, the
// triggers each push setting installs, the binding checks of request
// contexts and token fetches, and teardown.
#include "VantrelFileProvider/domain_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "VantrelFileProvider/extension_context.h"
#include "VantrelFileProvider/extension_test_support.h"
#include "VantrelFileProvider/finder_push_registrar.h"
#include "platform/fileprovider/error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel::testing {
namespace {

constexpr const char* kSyncDomain = "VantrelSync.SyncError";
// Written as numbers rather than taken from SyncError, so a changed code fails these tests.
constexpr std::int64_t kSignInRequired = 3;
constexpr std::int64_t kExpiredAnchor = 4;

struct Expected {
  std::string domain;
  std::int64_t code;
};

void expectError(const std::exception_ptr& error, const Expected& expected) {
  // The fatal assertion leaves the helper before viewOf() is given an empty exception pointer.
  ASSERT_TRUE(error) << "no error";
  const ErrorView view = viewOf(error);
  EXPECT_EQ(view.domain, expected.domain) << view.description;
  EXPECT_EQ(view.code, expected.code) << view.description;
}

const Expected kNotAuthenticated{std::string(fp::kErrorDomain), fp::Error::notAuthenticated};
const Expected kNoSuchItem{std::string(fp::kErrorDomain), fp::Error::noSuchItem};
const Expected kCannotSynchronize{std::string(fp::kErrorDomain), fp::Error::cannotSynchronize};
// These two carry the sync error domain, so expecting them also shows that the error was not
// turned into a File Provider one.
const Expected kSignedOut{kSyncDomain, kSignInRequired};
// A changed selection or stored mount is reported to readers with the expired anchor's code.
const Expected kSelectionChanged{kSyncDomain, kExpiredAnchor};

class DomainContextTest : public ExtensionTest {
 protected:
  std::shared_ptr<DomainContext> start() { return DomainContext::start(environment()); }

  std::exception_ptr startFailure(const ExtensionEnvironment& env) {
    return thrownBy([&] { DomainContext::start(env); });
  }

  // The identifier is built through the account, so it names the workspace along with the item.
  // That lets context() choose the workspace and itemID() notice an item of another one. An
  // unknown workspace throws instead of yielding an unusable identifier.
  fp::ItemIdentifier itemOf(const AccountMount& account, const char* workspace, const char* item) {
    for (const auto& entry : account.catalog().workspaces) {
      if (entry.workspace.id == workspace) return account.identifier(entry.workspace, item);
    }
    throw std::logic_error("no such workspace");
  }

  // A legacy single-workspace location of workspace A with `role`, stored,
  // with its domain registered.
  Mount mountLegacy(Components::Schemas::Workspace::rolePayload role =
                        Components::Schemas::Workspace::rolePayload::editor) {
    Mount mount(kUserID, workspace(kWorkspaceA, kRootA), settings().server());
    // Set before saving, so the stored record and the returned mount agree. A test that calls this
    // helper again rewrites the record under a running context.
    mount.workspace.role = role;
    mount.save(settings());
    domain = mount.domain(settings().mode());
    system->registerDomain(domain);
    return mount;
  }
};

TEST_F(DomainContextTest, StartUpFailsWithTheFirstFaultInOrder) {
  const AccountMount account = mountAccount();
  // A file that does not parse stands in the selection's place. It stays there through the checks
  // before it, and its error shows only once they pass.
  const auto selectionFile = account.directory(settings()) / "finder-workspaces.json";
  std::filesystem::create_directories(selectionFile.parent_path());
  writeText(selectionFile, "[not a selection");
  // The sign-out is begun but not finished, which is enough for start-up to ask for a new sign-in.
  session().beginSignOut({});

  // Every fault is present; the settings fault goes first, then each one
  // found is mended and the next one takes its place.
  auto env = environment();
  // The failing loader is set in this copy only. The next environment() call builds a fresh one,
  // so this fault needs no mending.
  env.loadSettings = []() -> Settings { throw SyncError::configuration("Set VantrelMode and VantrelAPIURL."); };
  expectError(startFailure(env), {kSyncDomain, 0});

  expectError(startFailure(environment()), kSignedOut);
  session().finishSignOut({});
  signIn();

  // The record was mounted for another server, and start-up refuses to use it with these settings.
  loadedSettings = settingsFor("https://other.vantrel.test/v1");
  const ErrorView moved = viewOf(startFailure(environment()));
  EXPECT_EQ(moved.description, "The mounted location\u2019s API environment changed.");
  loadedSettings.reset();

  env = environment();
  // The manager and the domain are each spoilt in an environment of their own, so neither fault
  // carries over to the next step.
  env.host.domain = fp::Domain{"vantrel-account-someone-else", "Vantrel"};
  expectError(startFailure(env), kNotAuthenticated);

  env = environment();
  env.host.manager = nullptr;
  expectError(startFailure(env), kNotAuthenticated);

  const ErrorView selection = viewOf(startFailure(environment()));
  // Only the error domain is checked: the parse failure must come through as it is, not as a File
  // Provider error.
  EXPECT_NE(selection.domain, std::string(fp::kErrorDomain)) << selection.description;
  std::filesystem::remove(selectionFile);
  // A missing selection file is a valid state, so removing the broken one is enough for start-up
  // to succeed.
  EXPECT_NE(start(), nullptr);

  account.retire(settings(), {});
  expectError(startFailure(environment()), kNotAuthenticated);  // no record at all
}

TEST_F(DomainContextTest, PushSettingsChooseTimerAndRegistrar) {
  mountAccount();
  struct Row {
    const char* mode;
    std::optional<std::string> environment;
    bool timer;
    bool registrar;
    bool missingEntitlementLine;
  };
  // The timer stops only when push is enabled and an environment is present. Without an
  // environment, "probe" and "enabled" both fall back to the timer alone and log the missing
  // entitlement; "off" does the same without the line.
  const std::vector<Row> rows = {
      {"off", std::nullopt, true, false, false},
      {"probe", "development", true, true, false},
      {"probe", std::nullopt, true, false, true},
      {"enabled", "production", false, true, false},
      {"enabled", std::nullopt, true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + (row.environment ? " with " : " without ") + "environment");
    // A capture for each row keeps the lines of earlier rows out of the count.
    log::LogCapture capture;
    loadedSettings = pushSettings(row.mode, row.environment);
    // The context ends with its row and takes its timer along. The fourth row depends on this: it
    // expects no timer right after three rows that each had one.
    auto context = start();
    EXPECT_EQ(clock.timers().size(), row.timer ? 1u : 0u);
    if (row.timer) {
      // The first firing is due 30 seconds after the start, not at once.
      EXPECT_EQ(clock.timers().front(),
                (ManualClock::Timer{clock.now() + std::chrono::seconds(30), std::chrono::seconds(30),
                                    std::chrono::seconds(5)}));
    }
    EXPECT_EQ(context->pushRegistrar() != nullptr, row.registrar);
    if (row.registrar) {
      // Comparing the whole list fixes the order too: the delegate is in place before push types
      // are asked for.
      EXPECT_EQ(registry->calls(), (std::vector<std::string>{"setDelegate", "setDesiredPushTypes"}));
    }
    const auto lines = finderLines(capture);
    const auto missing = std::count(lines.begin(), lines.end(), "Finder push requires the signed macOS APNs entitlement");
    EXPECT_EQ(missing, row.missingEntitlementLine ? 1 : 0);
    // The network monitor and the wake subscription are expected in every row, whatever the push
    // setting.
    EXPECT_EQ(monitor->queueLabel(), "Vantrel.extension.reconnect");
    EXPECT_TRUE(wake->hasSubscribers());
  }
}

TEST_F(DomainContextTest, ContextsOfAnAccountDomainFollowTheSelection) {
  const AccountMount account = mountAccount();
  auto context = start();
  const auto itemA = itemOf(account, kWorkspaceA, kItem);
  const auto itemB = itemOf(account, kWorkspaceB, kItem);

  // The second argument tells a writing request from a reading one. It matters for failures: the
  // same refusal can reach a reader as noSuchItem and a writer as cannotSynchronize.
  const auto reading = context->context(itemA, false);
  EXPECT_EQ(reading->sync().mount().workspace.id, kWorkspaceA);
  EXPECT_EQ(reading->itemID(itemA), kItem);
  // The identifier of the workspace's own folder is translated back to the id of its root item.
  EXPECT_EQ(reading->itemID(itemOf(account, kWorkspaceA, kRootA)), kRootA);
  // A context serves one workspace, so an item of B is refused in A's context, as a 409 conflict
  // with the invalid_move code.
  const ErrorView crossing = viewOf(thrownBy([&] { reading->itemID(itemB); }));
  EXPECT_EQ(crossing.description, "Cross-workspace move.");
  const auto refusal = thrownBy([&] { reading->itemID(itemB); });
  try {
    std::rethrow_exception(refusal);
  } catch (const SyncError& error) {
    EXPECT_EQ(error.status(), 409);
    EXPECT_EQ(error.serviceCode(), SyncError::ServiceCode::invalid_move);
  }

  // In an account domain the root container lists the workspaces and belongs to none of them, so
  // it gets no context for reading or writing.
  expectError(thrownBy([&] { context->context(fp::ItemIdentifier::rootContainer(), false); }), kCannotSynchronize);
  expectError(thrownBy([&] { context->context(fp::ItemIdentifier::rootContainer(), true); }), kCannotSynchronize);
  // Well formed, but the id is an item's and no workspace in the catalog has it.
  expectError(thrownBy([&] { context->context(fp::ItemIdentifier("workspace-" + std::string(kItem)), false); }),
              kNoSuchItem);

  // The identifier stays the same and only the selection changes, so the two errors below come
  // from the switch alone.
  select(account, kWorkspaceB, false);
  expectError(thrownBy([&] { context->context(itemB, false); }), kNoSuchItem);
  expectError(thrownBy([&] { context->context(itemB, true); }), kCannotSynchronize);
}

TEST_F(DomainContextTest, SwitchingAWorkspaceOffAndOnEndsItsRunningContexts) {
  const AccountMount account = mountAccount();
  auto context = start();
  const auto item = itemOf(account, kWorkspaceA, kItem);
  const auto reading = context->context(item, false);
  const auto writing = context->context(item, true);
  // Both contexts must pass first, so that the later failures can only come from the switching.
  reading->requireActive();
  writing->requireActive();

  // Off and on again leaves the same workspaces selected, so comparing entries would notice
  // nothing. The selection revision is what has changed.
  select(account, kWorkspaceA, false);
  select(account, kWorkspaceA, true);

  expectError(thrownBy([&] { reading->requireActive(); }), kSelectionChanged);
  expectError(thrownBy([&] { writing->requireActive(); }), kCannotSynchronize);
  // A context made now has the new revision and passes.
  EXPECT_NO_THROW(context->context(item, false)->requireActive());
}

TEST_F(DomainContextTest, ANewSignInEndsEveryCheckOfTheOldDomain) {
  const AccountMount account = mountAccount();
  auto context = start();
  const auto item = itemOf(account, kWorkspaceA, kRootA);
  const auto request = context->context(item, false);

  // A catalog change of the same sign-in keeps the binding.
  account.refresh(settings(), api(), {});
  EXPECT_NO_THROW(context->binding().verify());
  EXPECT_NO_THROW(context->api().identity({}));

  account.retire(settings(), {});
  installAccount();  // the application signed in again: a new session

  // The context stays bound to the session it started with and does not take up the new record, so
  // each check below asks for a sign-in.
  expectError(thrownBy([&] { context->currentAccount(); }), kSignedOut);
  expectError(thrownBy([&] { context->context(item, false); }), kSignedOut);
  expectError(thrownBy([&] { request->requireActive(); }), kSignedOut);
  expectError(thrownBy([&] { context->api().identity({}); }), kSignedOut);            // the domain's token fetch
  expectError(thrownBy([&] { request->sync().item(kRootA, true, {}); }), kSignedOut);  // the request's
}

TEST_F(DomainContextTest, LegacyContextsCheckTheStoredMountAndItsMarker) {
  const Mount mount = mountLegacy();
  auto context = start();
  const auto request = context->context(fp::ItemIdentifier::rootContainer(), false);
  EXPECT_EQ(context->anchors(), nullptr);
  EXPECT_EQ(request->sync().mount(), mount);

  // Unlike in an account domain, the root container here stands for the root item of the single
  // workspace.
  EXPECT_EQ(request->itemID(fp::ItemIdentifier::rootContainer()), kRootA);
  // An id in upper case is accepted and comes back in lower case; a name that is no id is refused.
  EXPECT_EQ(request->itemID(fp::ItemIdentifier(upper(kItem))), kItem);
  expectError(thrownBy([&] { request->itemID(fp::ItemIdentifier("notes.txt")); }), kNoSuchItem);
  request->requireActive();

  // The stored role is now reader while the running request still holds the editor mount, and that
  // difference ends the request.
  mountLegacy(Components::Schemas::Workspace::rolePayload::reader);
  expectError(thrownBy([&] { request->requireActive(); }), kSelectionChanged);
  // Restores the editor role, so that the next refusal can come only from the revocation marker.
  mountLegacy();

  request->sync().markRevoked();
  const auto revoked = thrownBy([&] { request->requireActive(); });
  EXPECT_EQ(viewOf(revoked).description, "This computer no longer has access to the workspace.");
  // Takes the marker away again, so that the last refusal can come only from the account installed
  // next.
  request->sync().allowAfterSignIn();

  installAccount();
  expectError(thrownBy([&] { request->requireActive(); }), kSignedOut);
}

TEST_F(DomainContextTest, InvalidateStopsEveryTrigger) {
  mountAccount();
  // This setting installs the timer and the registrar besides the monitor and the wake, so each
  // one's removal can be checked.
  loadedSettings = pushSettings("probe", "development");
  auto context = start();
  context->invalidate();

  EXPECT_TRUE(monitor->isCancelled());
  EXPECT_TRUE(clock.timers().empty());
  EXPECT_FALSE(registry->hasDelegate());
  EXPECT_FALSE(wake->hasSubscribers());
  EXPECT_FALSE(monitor->deliver(network::FakePathMonitor::satisfied()));
  // Five minutes would be ten periods of the 30-second timer, yet no catalog request may follow.
  clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(catalogRequests(), 0u);
  // A second call must do no harm.
  EXPECT_NO_THROW(context->invalidate());
}

}  // namespace
}  // namespace vantrel::testing
