// DomainContext: the extension's state of one File Provider domain: the
// configuration, the binding to one account record (or one legacy
// single-workspace mount), the domain's API client, the anchor store, the
// open workspace indexes, and the loop that keeps the domain fresh.
//
// ProviderExtension makes exactly one per domain with start() and shares it
// with its enumerators and every request (ExtensionContext keeps it alive).
//
// Start-up, in order; the first failure ends it and is thrown:
//   1. the configuration (Settings errors);
//   2. a pending sign-out: SyncError::signInRequired;
//   3. the account record, then the legacy mount (their loaders' errors);
//   4. the expected domain identifier (the account record's domain, else the
//      legacy mount's) must equal the domain's exactly, else
//      fp::Error notAuthenticated; so must a manager exist for the domain;
//   5. with an account record: its Finder selection (for the root position
//      remembered as the last one) and its anchor store ("finder-anchors.sqlite").
// Then, without failing: the domain's API client (every token fetch checks
// the binding), the 30-second refresh timer (5 s leeway; none when push
// refresh replaces it), the push registrar (when a push environment is
// configured; otherwise, with push mode not "off", the log line that the
// entitlement is missing), the wake subscription, and the network path
// monitor on "Vantrel.extension.reconnect".
//
// The refresh loop (domain_context_refresh.cpp): a timer tick, a wake, the
// return of the network and a forbidden reply call refresh(), which starts
// one catalog refresh at a time (later calls are dropped) and signals the
// working set after it; enumerators that need a fresh catalog wait for the
// single-flight refreshCatalog(). A refresh re-reads the catalog (or, for a
// legacy domain, the identity), compares the account root's position with
// the last one and signals the containers that changed.
//
// Ownership and threads: the triggers' handlers and the refresh tasks use
// this object without owning it; invalidate() stops the triggers and the
// destructor also joins the refresh work, so none of them outlives it. Every
// member may be called from any thread. Mutable state (the last root
// position, the refreshing flag, the running catalog refresh) sits in small
// mutex boxes, never two held at once and none across blocking work.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "VantrelFileProvider/domain_binding.h"
#include "VantrelFileProvider/extension_environment.h"
#include "VantrelFileProvider/open_indexes.h"
#include "platform/base/single_flight.h"
#include "platform/base/task_set.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/item_identifier.h"
#include "platform/fileprovider/manager.h"
#include "platform/network/path_monitor.h"
#include "platform/power/wake_source.h"
#include "sync/account/account_mount.h"
#include "sync/account/finder_workspace_selection.h"
#include "sync/account/mount.h"
#include "sync/client/sync_api.h"
#include "sync/index/finder_anchors.h"
#include "sync/index/finder_position.h"

namespace vantrel {

class ExtensionContext;
class FinderPushRegistrar;

class DomainContext final : public std::enable_shared_from_this<DomainContext> {
 public:
  static constexpr std::string_view kReconnectQueueLabel = "Vantrel.extension.reconnect";
  static constexpr std::chrono::seconds kRefreshInterval{30};
  static constexpr std::chrono::seconds kRefreshLeeway{5};

  // Runs the start-up above for `environment.host.domain` and starts the
  // triggers. Throws the first start-up failure; nothing keeps running then.
  static std::shared_ptr<DomainContext> start(const ExtensionEnvironment& environment);

  // invalidate(), then waits for the running refresh work.
  ~DomainContext();
  DomainContext(const DomainContext&) = delete;
  DomainContext& operator=(const DomainContext&) = delete;

  const Settings& settings() const noexcept { return binding_.settings(); }
  const fp::Domain& domain() const noexcept { return host_.domain; }
  fp::Manager& manager() const noexcept { return *host_.manager; }
  const DomainBinding& binding() const noexcept { return binding_; }
  // The records as they were at start-up.
  const std::optional<AccountMount>& account() const noexcept { return binding_.account(); }
  const std::optional<Mount>& legacy() const noexcept { return binding_.legacy(); }
  const SyncAPI& api() const noexcept { return api_; }
  // The account's anchor store; null in a legacy domain.
  FinderAnchors* anchors() const noexcept { return anchors_.get(); }
  // Null unless a push environment is configured.
  FinderPushRegistrar* pushRegistrar() const noexcept { return pushRegistrar_.get(); }

  // The index of `mount`'s workspace, opened once while the workspace is
  // served (see OpenIndexes).
  std::shared_ptr<Index> openIndex(const Mount& mount) { return indexes_.open(settings(), mount); }
  // Closes the index of every workspace but those of `served` (the entries
  // the domain serves now: selected and in the catalog).
  void closeIndexesExcept(const std::vector<Components::Schemas::CatalogEntry>& served);
  // The workspaces whose index the domain holds open.
  std::size_t openIndexCount() const { return indexes_.openCount(); }

  // DomainBinding::currentAccount.
  std::optional<AccountMount> currentAccount() const { return binding_.currentAccount(); }

  // The context of a request on `identifier` (the item, or the parent of a
  // new one). Legacy domain: the stored mount must be the start-up one's
  // location (SyncError::signInRequired); the identifier is not looked at.
  // Account domain: the root container has no workspace (fp::Error
  // cannotSynchronize); otherwise AccountMount::resolve on the fresh record
  // (noSuchItem), its Finder selection, and makeContext. Throws the loaders'
  // and the engine's errors.
  std::shared_ptr<ExtensionContext> context(const fp::ItemIdentifier& identifier, bool writing);

  // The context of `entry`'s workspace of `account` under `selection`: a
  // workspace that is not selected fails with cannotSynchronize when
  // `writing` and noSuchItem otherwise (and its index is closed). The
  // context's engine has its own API client whose every token fetch runs
  // DomainBinding::verifyWorkspace.
  std::shared_ptr<ExtensionContext> makeContext(const Components::Schemas::CatalogEntry& entry,
                                                const AccountMount& account,
                                                const FinderWorkspaceSelection& selection, bool writing);

  // Stops the loop, in this order: the path monitor, the timer, the push
  // registrar, the running catalog refresh (later ones are refused), the
  // wake subscription. Running refresh() tasks and requests go on; no
  // trigger calls this object once it returns. Idempotent.
  void invalidate();

  // ---- Refresh loop (domain_context_refresh.cpp) ---------------------------

  // Poll-style refresh; returns at once, never throws. With push refresh
  // (push mode "enabled" and an environment) it only signals the working
  // set. Otherwise, unless one is running already (the call is then
  // dropped), it starts a task that waits for refreshCatalog(), writes a
  // debug line when that failed, and then signals the working set.
  void refresh();

  // Waits for one run of refreshMembership(): the running one, or a new one
  // when none runs. All callers of one run get its outcome. A stop of
  // `stop` ends only this caller's wait (CancellationError); after
  // invalidate() a run still going is joined and no new one starts
  // (CancellationError).
  void refreshCatalog(std::stop_token stop);

  // One catalog refresh with its signals (see the file). Throws the
  // binding's, the service's and the records' errors, and, when a legacy
  // domain's membership is gone (after revoking it), SyncError::api 403
  // forbidden "The Finder workspace membership was removed.".
  void refreshMembership(std::stop_token stop);

  // The path monitor's handler: on a satisfied path, registers the push
  // token again (when there is a registrar) and refresh()es.
  void networkPathChanged(const network::Path& path);

  // Asks the system to enumerate `container` again; returns at once, and a
  // refusal of the system is only logged (debug).
  void signal(const fp::ItemIdentifier& container) const;

 private:
  struct StartUp;
  struct Passkey {};

 public:
  // Use start().
  DomainContext(Passkey, const ExtensionEnvironment& environment, StartUp loaded);

 private:
  // Steps 1 to 5 of the start-up.
  static StartUp load(const ExtensionEnvironment& environment);
  // Installs and starts the triggers.
  void startTriggers();
  void startPushRegistrar();

  // The position of the account root for `account` now.
  FinderPosition rootPosition(const AccountMount& account) const;
  // The parts of refreshMembership.
  void refreshAccount(const AccountMount& account, std::stop_token stop);
  void refreshLegacy(std::stop_token stop);
  // Signals the folders of the workspaces whose entry or revision differs
  // between the two positions.
  void signalChangedWorkspaces(const std::optional<FinderPosition>& previous, const FinderPosition& current,
                               const AccountMount& account) const;

  fp::ExtensionHostServices host_;
  DomainBinding binding_;
  std::shared_ptr<const http::Transport> transport_;  // of every API client of the domain
  SyncAPI api_;
  std::unique_ptr<FinderAnchors> anchors_;  // null in a legacy domain
  OpenIndexes indexes_;                     // the served workspaces' indexes
  std::unique_ptr<network::PathMonitor> monitor_;
  std::unique_ptr<RepeatingTimer> timer_;   // null with push refresh
  std::optional<power::WakeSource::SubscriptionId> wakeSubscription_;
  std::shared_ptr<FinderPushRegistrar> pushRegistrar_;  // null without a push environment

  mutable std::mutex projectionMutex_;
  std::optional<FinderPosition> lastProjection_;  // the account root's last position; none in a legacy domain

  mutable std::mutex refreshingMutex_;
  bool refreshing_ = false;  // a refresh() task is running

  SingleFlight<void> catalogRefresh_;  // the running refreshMembership(), shared by its callers
  TaskSet refreshTasks_;               // last: joined before the fields above go
};

}  // namespace vantrel
