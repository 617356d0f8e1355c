// OpenIndexes: the workspace indexes one domain holds open, each with its
// page cache.
//
// Each workspace's index is opened once (WorkspaceIndexes) and shared by the
// domain's requests and enumerators for as long as the workspace is served;
// once it is switched off or leaves the catalog the domain closes it: the
// index goes when the last engine still holding it ends, and a later use
// opens it again. Closing gives the memory the allocator kept back to the
// system. Thread-safe; no lock is held while an index opens or closes.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sync/account/mount.h"
#include "sync/engine/workspace_indexes.h"
#include "sync/foundation/settings.h"
#include "sync/index/index.h"

namespace vantrel {

class OpenIndexes {
 public:
  // The index of `mount`'s workspace; throws as WorkspaceIndexes::open.
  std::shared_ptr<Index> open(const Settings& settings, const Mount& mount);
  // Closes the index of the workspace `workspaceID`, if open.
  void close(const std::string& workspaceID);
  // Closes every index but those of `workspaceIDs`.
  void keepOnly(const std::set<std::string>& workspaceIDs);
  // The workspaces whose index is open (held by this object).
  std::size_t openCount() const;

 private:
  // Drops `closed` (outside the lock) and returns freed memory to the system.
  static void release(std::vector<std::shared_ptr<WorkspaceIndexes>> closed);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<WorkspaceIndexes>> byWorkspace_;  // by workspace id
};

}  // namespace vantrel
