/*
 * Rewrites the stored legacy record when the service gives its workspace a new name or role, with
 * the checks and the save under one hold of the catalog lock.
 */
#include <optional>
#include <utility>

#include "sync/account/account_mount.h"
#include "sync/account/mount.h"
#include "sync/account/shared_files.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

bool Mount::updateMembership(const Components::Schemas::Workspace& newWorkspace, const Settings& settings,
                             std::stop_token stop) const {
  if (newWorkspace == workspace) return false;
  const Mount updated(accountID, newWorkspace, server);
  return catalogLock(settings).withLock(
      [&] {
        if (!matchesLocation(updated) || signOutPending(settings) || AccountMount::load(settings)) {
          throw SyncError::expiredAnchor();
        }
        const std::optional<Mount> stored = load(settings);
        // Comparing whole records refuses a stale caller, whose copy no longer equals what another
        // update has stored.
        if (!stored || !(*stored == *this)) throw SyncError::expiredAnchor();
        updated.save(settings);
        return true;
      },
      std::move(stop));
}

}  // namespace vantrel
