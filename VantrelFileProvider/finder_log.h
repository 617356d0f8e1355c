// The extension's log: one logger and every line the extension writes.
//
// All lines go to subsystem "com.vantrel.sync", category "finder" (the sync
// library writes its own under "workspace"). Each line the extension may write
// is one function here, so the texts, levels and the privacy of their
// arguments stand in one place and no other line can appear in the category:
// - an error's description is always private (it may carry names, paths and
//   the service's messages) and reaches the journal as "<private>";
// - item ids and metadata versions are public.
//
// Every function may run on any thread at once and never throws; a line that
// cannot be written is lost without effect on the caller.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/log/logger.h"

namespace vantrel {

// The logger of the "finder" category, made once per process on first use
// (also under concurrent first use) and never destroyed.
const log::Logger& finderLogger();

// The description of `error` as the log and the system show it (the
// platform error view's description). Never throws.
std::string errorDescription(const std::exception_ptr& error) noexcept;

namespace finder_log {

// error: "Finder operation failed: %{private}s" (an error the mapping wrapped).
void operationFailed(const std::exception_ptr& error) noexcept;
// debug: "Finder signal failed: %{private}s" (the system refused a signal).
void signalFailed(const std::exception_ptr& error) noexcept;
// debug: "Membership refresh failed: %{private}s" (a poll-style refresh failed).
void membershipRefreshFailed(const std::exception_ptr& error) noexcept;
// error: "Finder push requires the signed macOS APNs entitlement" (push asked
// for, but no push environment is signed).
void pushEntitlementMissing() noexcept;
// info: "Finder working-set enumeration started".
void workingSetEnumerationStarted() noexcept;
// info: "Finder push registration accepted".
void pushRegistrationAccepted() noexcept;
// error: "Finder push registration failed: %{private}s" (one failed attempt).
void pushRegistrationFailed(const std::exception_ptr& error) noexcept;
// error: "Finder push token removal failed: %{private}s".
void pushTokenRemovalFailed(const std::exception_ptr& error) noexcept;
// info: "Finder working-set push received".
void workingSetPushReceived() noexcept;
// error: "Share link copied but macOS could not deliver its notification."
void shareNotificationFailed() noexcept;
// info: "modifyItem to Trash: %{public}s at metadata %ld".
void modifyToTrash(std::string_view itemID, std::int64_t metadataVersion) noexcept;
// info: "Trash acknowledged: %{public}s at metadata %ld".
void trashAcknowledged(std::string_view itemID, std::int64_t metadataVersion) noexcept;
// info: "deleteItem: %{public}s at metadata %ld".
void deleteItem(std::string_view itemID, std::int64_t metadataVersion) noexcept;

}  // namespace finder_log
}  // namespace vantrel
