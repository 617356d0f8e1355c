/*
 * Looks up or adds the folder's slot under the map lock, then opens its index under the slot's own
 * lock.
 */
#include "sync/engine/workspace_indexes.h"

namespace vantrel {

std::shared_ptr<Index> WorkspaceIndexes::open(const Settings& settings, const Mount& mount) {
  const std::filesystem::path directory = mount.readDirectory(settings);
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Slot>& held = slots_[directory];
    if (!held) held = std::make_shared<Slot>();
    slot = held;
  }
  std::lock_guard lock(slot->mutex);
  // A throwing constructor leaves `index` null, so the slot stays in the map, ready for another
  // try.
  if (!slot->index) slot->index = std::make_shared<Index>(directory);
  return slot->index;
}

}  // namespace vantrel
