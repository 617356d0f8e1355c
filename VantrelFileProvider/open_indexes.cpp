/*
 * Keeps one WorkspaceIndexes per workspace id and opens indexes through it. The mutex guards just
 * the map: opening and dropping happen after it is released, so a slow index does not block other
 * workspaces.
 */
#include "VantrelFileProvider/open_indexes.h"

#include <malloc.h>

#include <utility>

namespace vantrel {

std::shared_ptr<Index> OpenIndexes::open(const Settings& settings, const Mount& mount) {
  std::shared_ptr<WorkspaceIndexes> indexes;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<WorkspaceIndexes>& held = byWorkspace_[mount.workspace.id];
    if (!held) held = std::make_shared<WorkspaceIndexes>();
    // This copy keeps the holder alive if the workspace is closed before the open below finishes.
    indexes = held;
  }
  return indexes->open(settings, mount);
}

void OpenIndexes::close(const std::string& workspaceID) {
  // Outlives the locked block, so the holder's last reference is not dropped under the mutex.
  std::vector<std::shared_ptr<WorkspaceIndexes>> closed;
  {
    std::lock_guard lock(mutex_);
    auto node = byWorkspace_.extract(workspaceID);
    if (!node.empty()) closed.push_back(std::move(node.mapped()));
  }
  release(std::move(closed));
}

void OpenIndexes::keepOnly(const std::set<std::string>& workspaceIDs) {
  std::vector<std::shared_ptr<WorkspaceIndexes>> closed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = byWorkspace_.begin(); it != byWorkspace_.end();) {
      if (workspaceIDs.contains(it->first)) {
        ++it;
      } else {
        closed.push_back(std::move(it->second));
        it = byWorkspace_.erase(it);
      }
    }
  }
  release(std::move(closed));
}

std::size_t OpenIndexes::openCount() const {
  std::lock_guard lock(mutex_);
  return byWorkspace_.size();
}

void OpenIndexes::release(std::vector<std::shared_ptr<WorkspaceIndexes>> closed) {
  // Nothing was removed, so the heap trim is skipped.
  if (closed.empty()) return;
  closed.clear();
  // The allocator keeps what the indexes' page caches freed for the process
  // (in every thread's arena): give it back to the system.
  ::malloc_trim(0);
}

}  // namespace vantrel
