// A workspace's picture for the application's workspace list: the 256-pixel
// WebP variant of the revision the catalog names, downloaded once per
// revision and kept in the workspace folder as
// "Workspace Artwork/<avatarRevision as the catalog spells it>.webp".
//
// It answers only for the account record the caller holds while it is the
// stored record of the current sign-in and the stored catalog still lists the
// workspace with that very revision (the artwork check). A cache file is
// written only after the answer and a second artwork check passed, and never
// deleted here. The cache needs no lock: a file is replaced atomically and its
// name fixes its contents.
#pragma once

#include <stop_token>

#include "platform/base/bytes.h"
#include "sync/account/account_mount.h"
#include "sync/account/account_services.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/settings.h"

namespace vantrel {

// The picture of `entry`'s workspace, in order:
// 1. no avatarRevision: SyncError::invalidResponse "Workspace avatar is
//    unavailable."; one that is not a UUID: "Invalid avatar revision.";
// 2. the artwork check (SyncError::signInRequired when it fails);
// 3. the workspace folder (Mount::readDirectory of the account's Mount of the
//    workspace; its errors are thrown) and the cache file in it: when the
//    file can be read, its bytes are returned with no request;
// 4. GET "<avatar base>/workspaces/<id>/variants/<revision>/256.webp" (id and
//    revision as the catalog spells them) with the bearer token of
//    Session::tokens (the artwork check as validation), on a session made for
//    this call (5 s without traffic, 60 s in all, no redirects, no cookies);
//    an answer other than 200 with the media type exactly "image/webp" is
//    SyncError::invalidResponse "Workspace avatar is unavailable.";
// 5. a stop requested by then throws CancellationError and writes nothing;
// 6. the artwork check again, then the bytes are written to the cache file
//    atomically (its folder created when missing) and returned.
// Transfer failures are thrown as URLError, file-system failures as
// POSIXError (the downloaded bytes are then not returned).
Bytes croppedArtwork(const AccountMount& account, const Components::Schemas::CatalogEntry& entry,
                     const Settings& settings, const AccountServices& services, std::stop_token stop);

}  // namespace vantrel
