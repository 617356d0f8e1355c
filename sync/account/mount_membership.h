// Keeping the record of a legacy single-workspace location ("mount.json")
// up to date with the workspace as the service now describes it. The
// extension of a legacy domain runs it from its refresh: it reads the
// signed-in identity, finds the record's workspace among the identity's
// workspaces and signals the root container when the record was rewritten.
#pragma once

#include <stop_token>

#include "sync/account/mount.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/settings.h"

namespace vantrel {

// Called on the caller's copy of the stored legacy record with `workspace`
// as the service describes it. Returns false at once, taking no lock and
// reading no file, when `workspace` equals the record's in all four fields.
// Otherwise, under "catalog.lock", rewrites "mount.json" with the same
// accountID and server and `workspace`, and returns true, when all of these
// hold, else throws SyncError::expiredAnchor and writes nothing:
// - the workspace id and root id are unchanged (only name and role may change);
// - no sign-out is pending;
// - no account record is stored (AccountMount::load's errors are thrown);
// - the stored legacy record exists and equals `mount` (Mount::load's
//   errors other than a missing file are thrown).
// Throws the write's POSIXError and CancellationError while waiting for the lock.
bool updateMembership(const Mount& mount, const Components::Schemas::Workspace& workspace,
                      const Settings& settings, std::stop_token stop);

}  // namespace vantrel
