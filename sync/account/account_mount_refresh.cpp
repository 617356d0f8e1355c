/*
 * Replaces the catalog of the stored record with a newly fetched one, and removes the record at
 * the end of a sign-in. Both act only after reloadSession, called under a lock, confirms that the
 * stored record still has the caller's sessionID.
 */
#include <utility>

#include "sync/account/account_mount.h"
#include "sync/account/shared_files.h"
#include "sync/client/sync_api.h"
#include "platform/base/atomic_file.h"
#include "sync/foundation/process_lock.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

using Components::Schemas::WorkspaceCatalog;

AccountMount AccountMount::refresh(const Settings& settings, const SyncAPI& api, std::stop_token stop) const {
  const ProcessLock refreshLock(settings.directory() / kCatalogRefreshLockFile);
  return refreshLock.withLock(
      [&] {
        // Only the check matters here, so the result is dropped; a stale caller fails before any
        // request is made.
        reloadSession(settings);
        WorkspaceCatalog fetched = api.workspaceCatalog(stop);
        if (fetched.userId != catalog_.userId) throw SyncError::signInRequired();
        return catalogLock(settings).withLock(
            [&] {
              AccountMount stored = reloadSession(settings);
              if (stored.catalog_ == fetched) return stored;
              // Every field but the catalog comes from the record just reloaded, so the sign-in
              // and the adopted workspace stay as stored.
              AccountMount updated(stored.server_, stored.sessionID_, stored.legacyWorkspaceID_,
                                   std::move(fetched));
              updated.store(settings);
              return updated;
            },
            stop);
      },
      stop);
}

void AccountMount::retire(const Settings& settings, std::stop_token stop) const {
  catalogLock(settings).withLock(
      [&] {
        reloadSession(settings);
        removeFile(settings.directory() / kAccountMountFile);
      },
      std::move(stop));
}

}  // namespace vantrel
