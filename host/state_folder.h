// The host's private folders: where the registry and the replicas live.
//
// "$XDG_STATE_HOME/vantrel" (else "~/.local/state/vantrel") holds the state
// that outlives the daemon: the registry of domains and one replica folder
// per domain. Each replica folder is named by the SHA-256 of the domain's
// identifier, which comes partly from the service and is never a path
// component itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/base/file_descriptor.h"

namespace vantrel::host {

// "$XDG_STATE_HOME/vantrel" when the variable holds an absolute path, else
// "$HOME/.local/state/vantrel". Throws POSIXError ENOENT when neither is set.
std::filesystem::path defaultStateFolder();

// Creates `folder` (and its parents) when missing and checks that it is a
// directory of this user, not a symbolic link; sets its mode to 0700.
// Throws POSIXError: EPERM for a folder of another user or a link.
void preparePrivateFolder(const std::filesystem::path& folder);

// Takes the host's exclusive lock on `folder` (a private folder, see
// preparePrivateFolder): an flock on "<folder>/fileproviderd.lock", held for
// as long as the returned descriptor stays open. Only one host may use a
// state folder at a time: a second one would recover the first one's open
// drafts and mount over its views. None when another process holds the lock.
// Throws POSIXError when the lock file cannot be opened.
std::optional<FileDescriptor> lockStateFolder(const std::filesystem::path& folder);

// The replica folder of the domain `identifier` below `stateFolder`.
std::filesystem::path replicaFolder(const std::filesystem::path& stateFolder,
                                    std::string_view identifier);

}  // namespace vantrel::host
