// finderError: the one mapping of every error the extension hands the system.
//
// The system acts on File Provider codes (a sign-in prompt for
// notAuthenticated, a later retry for serverUnreachable, a fresh enumeration
// for syncAnchorExpired, ...), so the sync library's errors and the network's
// are turned into them here. Three kinds of error leave:
// - a File Provider error (fp::Error) with empty user info;
// - the Cocoa user-cancelled error (code 3072) with empty user info;
// - the wrapped error: Cocoa code 4101 with empty user info, carrying the
//   incoming error as its underlying error. Only this kind carries the
//   service's message, and every one of them leaves one log line.
// File Provider and Cocoa errors raised on purpose (a context's
// cannotSynchronize, a reader's write permission error) pass unchanged.
//
// The first rule that matches:
//   1. an error of the File Provider domain: unchanged, user info included;
//   2. an error of the Cocoa domain: unchanged; except a JSON decoding error,
//      which is a fault worth seeing in the log and goes to rule 7;
//   3. a cancellation (CancellationError): user-cancelled;
//   4. URLError cancelled: user-cancelled;
//   5. SyncError:
//        api with status 403, whatever its code          notAuthenticated
//        api invalid_request, stale_base,
//            idempotency_mismatch, invalid_move           cannotSynchronize
//        api not_found                                   noSuchItem
//        api name_collision                              filenameCollision
//        api folder_not_empty                            directoryNotEmpty
//        api temporary_failure                           serverUnreachable
//        api with any other code, or none                rule 7
//        signInRequired                                  notAuthenticated
//        expiredAnchor, invalidPage                      syncAnchorExpired
//        signedURLExpired                                serverUnreachable
//        integrity, configuration, invalidResponse       rule 7
//   6. any other URLError: serverUnreachable;
//   7. anything else: the line "Finder operation failed: %{private}s" and
//      the wrapped error.
//
// Stateless; any thread may call it at any time.
#pragma once

#include <exception>

#include "sync/foundation/sync_error.h"

namespace vantrel {

// The error the system receives for `error` (see above); never null for a
// non-null `error`, and null for null. Never throws.
std::exception_ptr finderError(const std::exception_ptr& error) noexcept;

// True when `error` is a SyncError of case `kind`.
bool isSyncError(const std::exception_ptr& error, SyncError::Case kind) noexcept;

// The Cocoa user-cancelled error (code 3072) with empty user info: the
// answer of work that was given up.
std::exception_ptr userCancelledError();

}  // namespace vantrel
