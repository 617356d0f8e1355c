// Companion: Sync in Finder per workspace, and the disk usage of the
// workspaces' downloaded files.
#include <cerrno>
#include <memory>
#include <utility>

#include "Vantrel/model/companion.h"
#include "Vantrel/model/finder_reveal.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

// Runs one step of emptying a workspace; a missing item counts as done.
template <class Step>
void toleratingMissingItem(Step step) {
  try {
    step();
  } catch (...) {
    // Errors other than a missing item pass through unchanged, so the callers can still tell a
    // cancellation from a real failure.
    if (!isMissingItemError(std::current_exception())) throw;
  }
}

// The failure of a wait that outlasted Companion::kSyncWaitLimit.
Error syncWaitTimedOut() {
  return Error(std::string(kPOSIXErrorDomain), ETIMEDOUT, "Its changes were still not synced after 2 minutes.");
}

// Sleeps `limit` on `clock` unless `stop` ends the sleep first; then marks
// `timedOut` and stops the wait through `wait`.
QCoro::Task<> expireAfter(std::shared_ptr<ContinuousClock> clock, ContinuousClock::Duration limit,
                          std::stop_token stop, std::stop_source wait, std::shared_ptr<bool> timedOut) {
  try {
    QCoro::Task<> sleeping = clock->sleep(limit, std::move(stop));
    co_await sleeping;
  } catch (...) {
    // Returning here leaves `timedOut` false, which is how emptyWorkspace knows that the limit was
    // not what ended the wait.
    co_return;  // the wait ended first
  }
  *timedOut = true;
  // Copies of a stop_source share one state, so this stops the wait the caller started with its
  // own copy.
  wait.request_stop();
}

// The removal failure that names the workspace and says why.
SyncError removalFailure(const Components::Schemas::CatalogEntry& entry, const std::exception_ptr& cause) {
  return SyncError::configuration("Couldn\u2019t remove " + entry.workspace.name +
                                  " from this computer. Finish syncing or close open files, then try again. " +
                                  describeError(cause).description);
}

}  // namespace

QCoro::Task<> Companion::setFinderSync(bool enabled, Components::Schemas::CatalogEntry entry, Uuid session,
                                       Settings settings) {
  const std::optional<AccountMount> account = AccountMount::load(settings);
  // The record is read from disk here, so a request made under an earlier session ends with the
  // sign-in error before anything is waited for, evicted or stored.
  if (!account || account->sessionID() != session) throw SyncError::signInRequired();
  account->requireMembership(entry);
  // A workspace without a stored choice counts as on, so turning it on is a no-op: no status,
  // signal or refresh.
  if (FinderWorkspaceSelection::load(settings, *account).includes(entry.workspace.id) == enabled) co_return;
  const std::string& name = entry.workspace.name;

  // Emptying comes before storing: if the wait or an eviction throws, the stored choice stays on
  // and the workspace is still synced. Without a registered domain there is nothing to empty.
  if (!enabled) {
    QCoro::Task<std::optional<fp::Domain>> lookup = installedDomain(account->domain(settings.mode()));
    const std::optional<fp::Domain> registered = co_await lookup;
    if (registered) {
      setStatus("Waiting for " + name + " to finish syncing\u2026");
      QCoro::Task<> emptying = emptyWorkspace(*registered, *account, entry);
      co_await emptying;
    }
  }

  auto storing = runtime_.run([enabled, entry, settings, account = *account](std::stop_token stop) {
    return FinderWorkspaceSelection::setEnabled(enabled, entry, settings, account, std::move(stop));
  });
  FinderWorkspaceSelection selection = co_await storing;
  setWorkspaceSelection(std::move(selection));
  // Set before refresh() runs, so that the refresh already finds the new selection and a new
  // identifier for the signals.
  setPendingWorkspaceSignals(Uuid::random());
  setStatus("Sync to this computer is " + std::string(enabled ? "on" : "off") + " for " + name + ".");
  QCoro::Task<> refreshing = refresh();
  co_await refreshing;
}

// Waits until the workspace's folder is synced, then evicts its trashed items and the folder. The
// arguments are references, so the caller must keep them alive until this task ends, as
// setFinderSync does by awaiting it at once.
QCoro::Task<> Companion::emptyWorkspace(const fp::Domain& domain, const AccountMount& account,
                                        const Components::Schemas::CatalogEntry& entry) {
  auto finding = runtime_.run([system = environment_.manager, domain](std::stop_token stop) {
    return system->managerFor(domain, std::move(stop));
  });
  const std::shared_ptr<fp::Manager> manager = co_await finding;
  if (!manager) throw FinderReveal::Failure(FinderReveal::Failure::Case::cannotAccessFinder);
  const fp::ItemIdentifier folder = account.identifier(entry.workspace, entry.workspace.rootId);

  // The wait, stopped by the deadline when the system never reports the
  // folder done (an item stuck in a collision, say): every control stays
  // disabled while it runs.
  std::stop_source deadline;
  // `deadline` ends the sleep once the wait is over; `wait` ends the wait once the sleep is over.
  std::stop_source wait;
  const auto timedOut = std::make_shared<bool>(false);
  // A QCoro task starts running when it is called, so the limit counts from before the wait
  // begins.
  QCoro::Task<> expiring = expireAfter(environment_.clock, kSyncWaitLimit, deadline.get_token(), wait, timedOut);
  std::exception_ptr failure;
  try {
    auto waiting = runtime_.run(
        [manager, folder](std::stop_token stop) {
          toleratingMissingItem([&] { manager->waitForChangesBelow(folder, std::move(stop)); });
        },
        wait.get_token());
    co_await waiting;
  } catch (...) {
    // Kept for later instead of handled here, because co_await is not allowed in a catch handler
    // and the sleep must be ended first.
    failure = std::current_exception();
  }
  deadline.request_stop();
  // After this the sleep has ended one way or the other, and `timedOut` no longer changes.
  co_await expiring;
  // Tested before the cancellation check: the limit ends the wait by stopping it, which would
  // otherwise pass for a cancellation by the caller.
  if (*timedOut) throw removalFailure(entry, std::make_exception_ptr(syncWaitTimedOut()));
  if (failure && isCancellation(failure)) std::rethrow_exception(failure);
  if (failure) throw removalFailure(entry, failure);

  auto emptying = runtime_.run([manager, account, folder, entry](std::stop_token stop) {
    try {
      // Trashed items have the trash as their parent, not the workspace's folder, so they need
      // evictions of their own.
      evictTrashedItems(*manager, account, entry.workspace.id, stop);
      toleratingMissingItem([&] { manager->evict(folder, stop); });
    } catch (...) {
      const std::exception_ptr cause = std::current_exception();
      if (isCancellation(cause)) throw;
      throw removalFailure(entry, cause);
    }
  });
  co_await emptying;
}

QCoro::Task<DiskUsageMap> Companion::diskUsage(std::set<std::string> workspaceIDs, std::stop_token stop) {
  requireMainThread("Companion::diskUsage");
  if (workspaceIDs.empty() || !settings_ || !accountMount_ || !mounted_) co_return DiskUsageMap{};
  // Copies, because the model's fields can change while this task is suspended.
  const Settings settings = *settings_;
  const AccountMount account = *accountMount_;
  const FinderReveal::Failure cannotAccess(FinderReveal::Failure::Case::cannotAccessFinder);
  try {
    QCoro::Task<std::optional<fp::Domain>> lookup = installedDomain(account.domain(settings.mode()));
    const std::optional<fp::Domain> registered = co_await lookup;
    if (!registered || !registered->userEnabled || registered->isDisconnected) throw cannotAccess;
    auto measuring = runtime_.run(
        [system = environment_.manager, domain = *registered, account, workspaceIDs, cannotAccess](std::stop_token inner) {
          const std::shared_ptr<fp::Manager> manager = system->managerFor(domain, inner);
          if (!manager) throw cannotAccess;
          return measureDiskUsage(*manager, account, workspaceIDs, inner);
        },
        stop);
    co_return co_await measuring;
  } catch (...) {
    // Every failure from the lookup on, a cancellation included, becomes an unavailable entry for
    // each requested workspace, so a view gets a text to show instead of an exception.
    const std::string message = describeError(std::current_exception()).description;
    DiskUsageMap unavailable;
    for (const std::string& id : workspaceIDs) unavailable.emplace(id, WorkspaceDiskUsage::unavailable(message));
    co_return unavailable;
  }
}

QCoro::Task<std::shared_ptr<fp::Observation>> Companion::observeMaterializedItems(
    std::shared_ptr<fp::Manager> manager, std::function<void()> changed) {
  // The stop token is ignored: a registration that has begun runs to its end.
  auto registering = runtime_.run([manager, changed](std::stop_token) {
    return std::shared_ptr<fp::Observation>(manager->observeMaterializedItems(changed));
  });
  co_return co_await registering;
}

}  // namespace vantrel
