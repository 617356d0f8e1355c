// The refresh loop of a domain context.
//
// refreshMembership(), account domain: AccountMount::refresh fetches the
// catalog (under "catalog-refresh.lock") and rewrites the record; the new
// root position (session, selected entries, their selection revisions)
// replaces the last one, and the indexes of the workspaces it no longer
// holds (switched off, or gone from the catalog) are closed. When it differs, the root and the trash are
// signalled, then the folder of every workspace that was added, removed, or
// whose entry or selection revision changed. A catalog that names a
// workspace twice counts its first entry.
//
// refreshMembership(), legacy domain: the stored mount must still be the
// start-up one's location (else nothing happens); the identity must be the
// mount's user (else SyncError::signInRequired); when the identity still
// lists the workspace its record is updated (a change signals the root),
// otherwise the workspace is revoked, the domain removed, and the removal
// reported as a forbidden error.
#include <map>
#include <utility>

#include "VantrelFileProvider/domain_context.h"
#include "VantrelFileProvider/finder_log.h"
#include "VantrelFileProvider/finder_push_registrar.h"
#include "sync/engine/workspace_sync.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

using Entries = std::map<std::string, Components::Schemas::CatalogEntry>;

// The entries by workspace id; the first of a repeated id wins.
Entries byWorkspace(const std::vector<Components::Schemas::CatalogEntry>& entries) {
  Entries indexed;
  for (const auto& entry : entries) indexed.emplace(entry.workspace.id, entry);
  return indexed;
}

template <class Map>
std::optional<typename Map::mapped_type> lookUp(const Map& map, const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

std::optional<Uuid> revisionOf(const FinderPosition& position, const std::string& workspaceID) {
  if (!position.workspaceRevisions()) return std::nullopt;
  return lookUp(*position.workspaceRevisions(), workspaceID);
}

}  // namespace

void DomainContext::refresh() {
  if (!settings().pollsFinder()) {
    signal(fp::ItemIdentifier::workingSet());
    return;
  }
  {
    std::lock_guard lock(refreshingMutex_);
    if (refreshing_) return;
    refreshing_ = true;
  }
  std::optional<std::stop_source> started;
  try {
    started = refreshTasks_.spawn([this](std::stop_token stop) {
      try {
        refreshCatalog(std::move(stop));
      } catch (...) {
        finder_log::membershipRefreshFailed(std::current_exception());
      }
      signal(fp::ItemIdentifier::workingSet());
      std::lock_guard lock(refreshingMutex_);
      refreshing_ = false;
    });
  } catch (const std::system_error&) {
    // No thread for the task: this refresh is dropped like a concurrent one.
  }
  if (!started) {
    std::lock_guard lock(refreshingMutex_);
    refreshing_ = false;
  }
}

void DomainContext::refreshCatalog(std::stop_token stop) {
  catalogRefresh_.run([this](std::stop_token runStop) { refreshMembership(std::move(runStop)); }, std::move(stop));
}

void DomainContext::refreshMembership(std::stop_token stop) {
  const std::optional<AccountMount> current = currentAccount();
  if (current) {
    refreshAccount(*current, std::move(stop));
  } else {
    refreshLegacy(std::move(stop));
  }
}

void DomainContext::refreshAccount(const AccountMount& account, std::stop_token stop) {
  const AccountMount refreshed = account.refresh(settings(), api_, std::move(stop));
  FinderPosition position = rootPosition(refreshed);
  closeIndexesExcept(position.entries());
  std::optional<FinderPosition> previous;
  {
    std::lock_guard lock(projectionMutex_);
    previous = std::exchange(lastProjection_, position);
  }
  if (previous == position) return;
  signal(fp::ItemIdentifier::rootContainer());
  signal(fp::ItemIdentifier::trashContainer());
  signalChangedWorkspaces(previous, position, refreshed);
}

FinderPosition DomainContext::rootPosition(const AccountMount& account) const {
  const auto selection = FinderWorkspaceSelection::load(settings(), account);
  auto entries = selection.entries(account.catalog());
  auto revisions = selection.revisions(entries);
  return FinderPosition(account.sessionID(), fp::ItemIdentifier::rootContainer(), std::move(entries), {},
                        std::move(revisions));
}

void DomainContext::signalChangedWorkspaces(const std::optional<FinderPosition>& previous,
                                            const FinderPosition& current, const AccountMount& account) const {
  const Entries before = previous ? byWorkspace(previous->entries()) : Entries{};
  const Entries after = byWorkspace(current.entries());
  Entries either = after;
  either.insert(before.begin(), before.end());  // keeps the new entry where both have one
  for (const auto& [id, entry] : either) {
    const bool sameEntry = lookUp(before, id) == lookUp(after, id);
    const bool sameRevision = (previous ? revisionOf(*previous, id) : std::nullopt) == revisionOf(current, id);
    if (sameEntry && sameRevision) continue;
    signal(account.identifier(entry.workspace, entry.workspace.rootId));
  }
}

void DomainContext::refreshLegacy(std::stop_token stop) {
  const std::optional<Mount> stored = Mount::load(settings());
  if (!stored || !legacy() || !legacy()->matchesLocation(stored)) return;
  const auto identity = api_.identity(stop);
  if (identity.userId != stored->accountID) throw SyncError::signInRequired();
  for (const auto& workspace : identity.workspaces) {
    if (workspace.id != stored->workspace.id) continue;
    if (stored->updateMembership(workspace, settings(), std::move(stop))) signal(fp::ItemIdentifier::rootContainer());
    return;
  }
  const WorkspaceSync sync(settings(), *stored, api_, std::nullopt, indexes_.open(settings(), *stored));
  sync.revoke(domain(), manager(), std::move(stop));
  throw SyncError::api(403, SyncError::ServiceCode::forbidden, "The Finder workspace membership was removed.");
}

void DomainContext::networkPathChanged(const network::Path& path) {
  if (path.status != network::PathStatus::satisfied) return;
  if (pushRegistrar_) pushRegistrar_->networkReturned();
  refresh();
}

void DomainContext::signal(const fp::ItemIdentifier& container) const {
  host_.manager->signalEnumerator(container, [](std::exception_ptr error) {
    if (error) finder_log::signalFailed(error);
  });
}

}  // namespace vantrel
