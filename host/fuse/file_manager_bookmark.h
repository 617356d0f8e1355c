// The sidebar entry of a domain's folder in GTK file managers: a line
// "file://<folder> <label>" in $XDG_CONFIG_HOME/gtk-3.0/bookmarks.
#pragma once

#include <filesystem>
#include <string>

namespace vantrel::host {

// Adds the bookmark of `folder` once: `marker` (a file the caller keeps)
// records that it was added, so that a bookmark the user removed stays
// removed. Nothing is added when the file has the folder already. Failures
// are logged, never thrown: the bookmark is a convenience.
void bookmarkOnce(const std::filesystem::path& folder, const std::string& label, const std::filesystem::path& marker);

}  // namespace vantrel::host
