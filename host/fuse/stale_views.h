// Views left mounted by a host that is gone.
//
// A view is a FUSE mount of type "fuse.vantrel". When a host dies, its views
// stay in the mount table; if the connection of one lives on (a process that
// inherited the device holds it), every look at the folder, a stat included,
// waits for ever for an answer nobody gives. So the mounts are found in
// /proc/self/mountinfo and never looked at: each connection is aborted
// through /sys/fs/fuse/connections/<minor>/abort where the control file
// system is mounted (afterwards the folder answers "not connected" at once),
// and the mount is detached lazily (umount2 with MNT_DETACH, else
// fusermount3 -u -z).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::host {

struct MountEntry {
  std::filesystem::path mountPoint;
  std::string type;       // "fuse.vantrel" for a view
  unsigned minor = 0;     // of the mount's device: the FUSE connection's number
};

// The entries of a mountinfo text (see proc(5)); lines it cannot read are skipped.
std::vector<MountEntry> parseMountInfo(const std::string& text);

// Detaches every view mounted at or below `root`, deepest first, and returns
// their mount points. Only for a host that holds the state folder's lock
// (lockStateFolder) and has mounted nothing yet: every such view is then
// stale. Failures are logged; the caller goes on.
std::vector<std::filesystem::path> detachStaleViews(const std::filesystem::path& root);

}  // namespace vantrel::host
