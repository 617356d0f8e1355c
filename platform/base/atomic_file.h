// Whole-file reads and atomic replacement of the records the programs keep:
// the records the application and the extension share, the host's registry.
//
// A shared record is never written in place: the new bytes go to a temporary
// file in the same folder, are flushed to disk and then renamed over the
// record, so a reader in either program sees the old record or the new one
// whole, and a crash leaves one of the two. Writers that must not interleave
// hold the record's lock file around the replacement; readers take no lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The whole contents of `file`; none when it does not exist (ENOENT, also
// when a folder above it is missing). Throws POSIXError for every other
// failure to open or read.
std::optional<std::string> readFileIfExists(const std::filesystem::path& file);

// Replaces `file` with `bytes` atomically: writes a temporary file (mode 0600)
// beside it, fsyncs it, renames it over `file` and syncs the folder, so that
// the replacement survives a power cut (without the folder's sync the old
// record can come back). Throws POSIXError when any step fails; when one
// before the rename failed, `file` keeps its previous contents and the
// temporary file is removed (as far as the system lets it); when the
// folder's sync failed, `file` has the new contents, which may not survive a
// power cut.
void replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes);

// Makes the names created, renamed or removed in `folder` durable (fsync of
// the folder itself), so a file just made or renamed there survives a power
// cut. A file system that cannot sync folders (EINVAL) counts as done.
// Throws POSIXError naming the folder when it cannot be opened or synced.
void syncFolder(const std::filesystem::path& folder);

// Removes `file`. Throws POSIXError (ENOENT included) when it cannot.
void removeFile(const std::filesystem::path& file);

}  // namespace vantrel
