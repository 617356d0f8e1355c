// libfuse's low-level table for a DomainView's mount (the session's user
// data is the view). It turns the kernel's node numbers into paths through
// the view's NodeTable, counts the lookups it answers, and calls the
// path-based operations of view_operations.h.
#pragma once

#include <fuse3/fuse_lowlevel.h>

namespace vantrel::host {

const fuse_lowlevel_ops& lowLevelOperations();

}  // namespace vantrel::host
