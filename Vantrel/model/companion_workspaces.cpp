// Companion: Sync in Finder per workspace, and the disk usage of the
// workspaces' downloaded files.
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
    if (!isMissingItemError(std::current_exception())) throw;
  }
}

}  // namespace

QCoro::Task<> Companion::setFinderSync(bool enabled, Components::Schemas::CatalogEntry entry, Uuid session,
                                       Settings settings) {
  const std::optional<AccountMount> account = AccountMount::load(settings);
  if (!account || account->sessionID() != session) throw SyncError::signInRequired();
  account->requireMembership(entry);
  if (FinderWorkspaceSelection::load(settings, *account).includes(entry.workspace.id) == enabled) co_return;
  const std::string& name = entry.workspace.name;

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
  setPendingWorkspaceSignals(Uuid::random());
  setStatus("Sync to this computer is " + std::string(enabled ? "on" : "off") + " for " + name + ".");
  QCoro::Task<> refreshing = refresh();
  co_await refreshing;
}

QCoro::Task<> Companion::emptyWorkspace(const fp::Domain& domain, const AccountMount& account,
                                        const Components::Schemas::CatalogEntry& entry) {
  auto finding = runtime_.run([system = environment_.manager, domain](std::stop_token stop) {
    return system->managerFor(domain, std::move(stop));
  });
  const std::shared_ptr<fp::Manager> manager = co_await finding;
  if (!manager) throw FinderReveal::Failure(FinderReveal::Failure::Case::cannotAccessFinder);
  const fp::ItemIdentifier folder = account.identifier(entry.workspace, entry.workspace.rootId);
  auto emptying = runtime_.run([manager, account, folder, entry](std::stop_token stop) {
    try {
      toleratingMissingItem([&] { manager->waitForChangesBelow(folder, stop); });
      evictTrashedItems(*manager, account, entry.workspace.id, stop);
      toleratingMissingItem([&] { manager->evict(folder, stop); });
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      if (isCancellation(failure)) throw;
      throw SyncError::configuration("Couldn\u2019t remove " + entry.workspace.name +
                                     " from this computer. Finish syncing or close open files, then try again. " +
                                     describeError(failure).description);
    }
  });
  co_await emptying;
}

QCoro::Task<DiskUsageMap> Companion::diskUsage(std::set<std::string> workspaceIDs, std::stop_token stop) {
  requireMainThread("Companion::diskUsage");
  if (workspaceIDs.empty() || !settings_ || !accountMount_ || !mounted_) co_return DiskUsageMap{};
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
    const std::string message = describeError(std::current_exception()).description;
    DiskUsageMap unavailable;
    for (const std::string& id : workspaceIDs) unavailable.emplace(id, WorkspaceDiskUsage::unavailable(message));
    co_return unavailable;
  }
}

}  // namespace vantrel
