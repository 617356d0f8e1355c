// WorkspaceIndexes: the open workspace indexes of one owner, shared by every
// engine the owner builds.
//
// Opening "workspace.sqlite" and checking its migrations costs more than a
// whole request that finds nothing new, so an engine never opens its index:
// it receives one (see WorkspaceSync). An owner that builds an engine per
// request keeps each workspace's Index here and hands the same object to all
// of them:
// - the extension keeps one WorkspaceIndexes per domain, for the life of the
//   domain, so each workspace's index is opened once per domain;
// - the application makes one for the little engine work it does and drops
//   it with that work.
// Several Index objects on one file (two owners, two processes) are fine:
// SQLite's file locks order their writes.
//
// Thread safety: any number of threads may call open() at once. Callers for
// one workspace folder wait for its first opening and then share it; callers
// for other folders never wait for it. No lock is held while another
// workspace's index opens.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "sync/account/mount.h"
#include "sync/foundation/settings.h"
#include "sync/index/index.h"

namespace vantrel {

class WorkspaceIndexes {
 public:
  WorkspaceIndexes() = default;
  WorkspaceIndexes(const WorkspaceIndexes&) = delete;
  WorkspaceIndexes& operator=(const WorkspaceIndexes&) = delete;

  // The index of `mount`'s workspace folder (Mount::readDirectory, which
  // creates the folder): opened, created or migrated on the first call for
  // that folder, then the same object on every later call for as long as
  // this WorkspaceIndexes lives (and beyond, for the engines still holding
  // it). Throws readDirectory's SyncError::configuration (for a mount of
  // another configuration, before any file exists) or POSIXError, and the
  // index's DatabaseError; nothing is kept after a failure, so the next call
  // tries again.
  std::shared_ptr<Index> open(const Settings& settings, const Mount& mount);

 private:
  // One workspace folder: its own mutex, held while its index opens.
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<Index> index;  // null until opened
  };

  std::mutex mutex_;                                              // guards slots_ only
  std::map<std::filesystem::path, std::shared_ptr<Slot>> slots_;  // by workspace folder
};

}  // namespace vantrel
