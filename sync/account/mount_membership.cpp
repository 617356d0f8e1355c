#include "sync/account/mount_membership.h"

#include <optional>

#include "sync/account/account_mount.h"
#include "sync/account/shared_files.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

bool updateMembership(const Mount& mount, const Components::Schemas::Workspace& workspace,
                      const Settings& settings, std::stop_token stop) {
  if (workspace == mount.workspace) return false;
  const Mount updated(mount.accountID, workspace, mount.server);
  return catalogLock(settings).withLock(
      [&] {
        if (!mount.matchesLocation(updated) || signOutPending(settings) || AccountMount::load(settings)) {
          throw SyncError::expiredAnchor();
        }
        const std::optional<Mount> stored = Mount::load(settings);
        if (!stored || !(*stored == mount)) throw SyncError::expiredAnchor();
        updated.save(settings);
        return true;
      },
      stop);
}

}  // namespace vantrel
