// Names of the files in the configuration folder (`Settings::directory()`)
// that the application and the extension share, and the lock that guards
// their writers.
#pragma once

#include <string_view>

#include "sync/foundation/process_lock.h"
#include "sync/foundation/settings.h"

namespace vantrel {

// The legacy single-workspace record.
inline constexpr std::string_view kMountFile = "mount.json";
// The account record with its catalog.
inline constexpr std::string_view kAccountMountFile = "account-mount.json";
// Serialises every write of the account record, the Finder workspace
// selection, the legacy record (its membership update and its removal) and the
// engine's revocation of a legacy location, in both programs. Never held
// across a network request or a token request; taken after
// "catalog-refresh.lock" when both are needed, never before it.
inline constexpr std::string_view kCatalogLockFile = "catalog.lock";
// Serialises catalog refreshes of both programs, service request included.
inline constexpr std::string_view kCatalogRefreshLockFile = "catalog-refresh.lock";
// Present while a sign-out is under way; its contents are never read.
inline constexpr std::string_view kSignOutMarkerFile = "sign-out-pending";

// The lock on kCatalogLockFile of `settings`.
ProcessLock catalogLock(const Settings& settings);

// Whether the sign-out marker exists. Reads without any lock; a marker whose
// existence cannot be determined (any failure of its status but its
// absence) counts as present, so token reads are refused.
bool signOutPending(const Settings& settings);

}  // namespace vantrel
