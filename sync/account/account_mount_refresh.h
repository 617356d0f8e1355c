// Keeping the account record's catalog current, and ending the record's life.
//
// Both programs refresh the catalog (the extension from its refresh loop,
// the application when it connects and from its settings), possibly at the
// same moment; the application retires the record at sign-out, after it
// removed the File Provider domain and before it deletes the tokens. Both are
// called on the caller's copy of the record, whose sessionID names the
// sign-in the caller belongs to.
//
// Lock order: "catalog-refresh.lock" before "catalog.lock", never the other
// way. The service request runs under "catalog-refresh.lock" alone, so the
// writers that take only "catalog.lock" are never held up by the service;
// the re-check under "catalog.lock" catches a retirement or a new sign-in
// that happened while the request was in flight.
#pragma once

#include <stop_token>

#include "sync/account/account_mount.h"
#include "sync/client/sync_api.h"
#include "sync/foundation/settings.h"

namespace vantrel {

// Serialises catalog refreshes of both programs; in the configuration folder.
inline constexpr const char* kCatalogRefreshLockFile = "catalog-refresh.lock";

// Fetches the catalog and stores it in the account record when it changed:
// 1. under "catalog-refresh.lock": the stored record must exist and carry
//    `account`'s sessionID, else SyncError::signInRequired;
// 2. SyncAPI::workspaceCatalog (its errors thrown unchanged); a catalog of
//    another userId than `account`'s is SyncError::signInRequired;
// 3. under "catalog.lock" as well: the stored record is checked again as in
//    1; when its catalog equals the fetched one (userId, then every entry in
//    order) the file is left alone, otherwise the record with the fetched
//    catalog replaces it atomically.
// Returns the stored record with the fetched catalog. A second refresh waits
// for the first and then fetches on its own. Throws the errors of
// AccountMount::load, the write's POSIXError, and CancellationError while
// waiting for a lock; on every failure the file is untouched.
AccountMount refreshCatalog(const AccountMount& account, const Settings& settings, const SyncAPI& api,
                            std::stop_token stop);

// Removes "account-mount.json" under "catalog.lock" when it is `account`'s
// sign-in: SyncError::signInRequired when no record is stored or it carries
// another sessionID. Nothing else is removed: the account folder, the
// workspace folders, the domain and the tokens stay. Throws the errors of
// AccountMount::load, the removal's POSIXError and CancellationError.
void retireAccount(const AccountMount& account, const Settings& settings, std::stop_token stop);

}  // namespace vantrel
