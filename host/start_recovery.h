// What the host mends in its state folder before it starts a domain, so that
// a killed daemon or a damaged file never keeps a domain (or every domain)
// from starting, and never costs the user data:
// - temporaries it owns in a domain's temporary directory that nothing
//   refers to across a restart are swept;
// - a file or folder that cannot be opened is renamed aside, never deleted,
//   so that it can still be examined or recovered by hand;
// - of a damaged replica, the files that may hold unsent changes are linked
//   (or copied) into the preserved-files place, since which of them are
//   unsent can no longer be read from the damaged database.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::host {

// Removes from `folder` (a domain's temporary directory) what the host and
// its extension leave there only while a transfer runs: "in-<uuid>" (a copy
// on its way to the service or into the replica), "fetched-<uuid>" (a
// download on its way into the replica) and a bare "<uuid>" (the extension's
// download). Anything else (the view's drafts and their records, above all)
// stays. Returns how many it removed; a missing folder has none. Must run
// before the domain's extension or view can start a transfer. Never throws
// for a file it cannot remove (the next start tries again).
std::size_t sweepTemporaries(const std::filesystem::path& folder);

// Whether `error` says that a database file is damaged (not a database, or
// corrupt), rather than out of reach (permissions, a full disk, a lock).
bool isDamagedDatabase(const std::exception_ptr& error);

// Renames `path` to "<path>.damaged-<UTC time>" (with "-2", "-3", ... when
// that exists) in the same folder and returns the new path. Throws
// POSIXError when it cannot be renamed; `path` is then unchanged.
std::filesystem::path setAside(const std::filesystem::path& path);

// "Preserved <display name> <stamp>", the name of a folder in the
// preserved-files place: the display name (the service's, of any length and
// any bytes) made a safe component and cut, on a UTF-8 boundary, so that the
// whole name, with room for a "-<n>" that tells it from a folder already
// there, fits one component.
std::string preservedFolderName(const std::string& displayName, const std::string& stamp);

// A damaged replica, once set aside.
struct DamagedReplica {
  std::filesystem::path setAside;                  // the replica folder's new place
  std::optional<std::filesystem::path> preserved;  // none when it held no files of the user's
};

// Sets the replica folder `folder` aside (setAside) and links or copies the
// files that may hold unsent changes (every content file, "item-<row>", and
// every draft of the view) into a new folder "Preserved <display name>
// <time>" under `preservedRoot`. Throws setAside's POSIXError (nothing
// changed then); a file that cannot be preserved is logged and stays in the
// set-aside folder.
DamagedReplica setDamagedReplicaAside(const std::filesystem::path& folder, const std::filesystem::path& preservedRoot,
                                      const std::string& displayName);

}  // namespace vantrel::host
