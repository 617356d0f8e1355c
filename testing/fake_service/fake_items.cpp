// The item controls of FakeState: each change bumps metadataVersion by one
// and logs what a client of the change feed sees.
#include <algorithm>
#include <utility>

#include "platform/base/sha256.h"
#include "platform/base/uuid.h"
#include "sync/foundation/text.h"
#include "testing/fake_service/fake_state.h"

namespace vantrel::fake {

namespace {

using Kind = Schemas::Item::kindPayload;

}  // namespace

// Finds trashed items too, so a caller that cares must test trashRootId. The reference is to the
// stored item, and it dangles once deletePermanently() erases that item.
Schemas::Item& FakeState::item(const std::string& workspaceId, const std::string& itemId) {
  FakeWorkspace& space = workspace(workspaceId);
  const auto found = space.items.find(itemId);
  if (found == space.items.end()) throw FakeError(ErrorCode::not_found, "No such item.");
  return found->second;
}

const Schemas::Item* FakeState::findItem(const std::string& workspaceId, const std::string& itemId) const {
  const auto space = workspaces.find(workspaceId);
  if (space == workspaces.end()) return nullptr;
  const auto found = space->second.items.find(itemId);
  return found == space->second.items.end() ? nullptr : &found->second;
}

Schemas::Item& FakeState::insertItem(FakeWorkspace& space, Schemas::Item item) {
  // Trashed items still hold their ids. Without this test emplace() would keep the old item and
  // hand it back as if it were the new one.
  if (space.items.contains(item.id)) throw FakeError(ErrorCode::invalid_request, "An item with this id exists.");
  std::string id = item.id;
  return space.items.emplace(std::move(id), std::move(item)).first->second;
}

// Returns the id it was given, so that addFolder() can check the parent while building the item.
// An unknown id is not_found; a file or a trashed folder is invalid_move.
std::string FakeState::checkedParent(const FakeWorkspace& space, const std::string& parentId) const {
  const auto parent = space.items.find(parentId);
  if (parent == space.items.end()) throw FakeError(ErrorCode::not_found, "The parent does not exist.");
  if (parent->second.kind != Kind::folder || parent->second.trashRootId) {
    throw FakeError(ErrorCode::invalid_move, "The parent is not a folder outside the trash.");
  }
  return parentId;
}

Schemas::Item FakeState::addFolder(const std::string& workspaceId, const std::string& parentId, std::string name,
                                   std::optional<std::string> itemId) {
  FakeWorkspace& space = workspace(workspaceId);
  Schemas::Item folder{.id = itemId.value_or(Uuid::random().wire()),
                       .parentId = checkedParent(space, parentId),
                       .name = std::move(name),
                       .kind = Kind::folder,
                       .metadataVersion = 1};
  const Schemas::Item& added = insertItem(space, std::move(folder));
  logUpsert(workspaceId, added);
  return added;
}

Schemas::Item FakeState::addFile(const std::string& workspaceId, const std::string& parentId, std::string name,
                                 std::string bytes, std::optional<std::string> itemId) {
  FakeWorkspace& space = workspace(workspaceId);
  // Checked before storeContent(), so that a refused parent leaves no content behind.
  const std::string parent = checkedParent(space, parentId);
  const ContentVersion& content = storeContent(workspaceId, std::move(bytes));
  Schemas::Item file{.id = itemId.value_or(Uuid::random().wire()),
                     .parentId = parent,
                     .name = std::move(name),
                     .kind = Kind::file,
                     .metadataVersion = 1,
                     .contentVersionId = content.id,
                     .size = content.size};
  const Schemas::Item& added = insertItem(space, std::move(file));
  logUpsert(workspaceId, added);
  return added;
}

// Stores a new version under a random id even for bytes stored before; earlier versions stay in
// contents.
const ContentVersion& FakeState::storeContent(const std::string& workspaceId, std::string bytes) {
  FakeWorkspace& space = workspace(workspaceId);
  ContentVersion content{Uuid::random().wire(), std::move(bytes), 0, {}};
  // Size and hash read content.bytes, since the parameter has been moved from by now.
  content.size = static_cast<std::int64_t>(content.bytes.size());
  content.sha256 = Sha256::hexOf(content.bytes);
  std::string id = content.id;
  return space.contents.emplace(std::move(id), std::move(content)).first->second;
}

// Does the work of rename() and move(). Moving and renaming in one call make one version step and
// one upsert; a call that changes neither makes none.
Schemas::Item FakeState::edit(const std::string& workspaceId, const std::string& itemId,
                              std::optional<std::string> parentId, std::optional<std::string> name) {
  Schemas::Item& target = item(workspaceId, itemId);
  const bool moves = parentId && parentId != target.parentId;
  const bool renames = name && *name != target.name;
  if (!moves && !renames) return target;
  std::optional<std::string> oldParent;
  if (moves) {
    if (!target.parentId) throw FakeError(ErrorCode::invalid_move, "The root cannot move.");
    // The move is checked before the first write, so a refusal leaves the item as it was. With
    // inner inside docs, moving docs into inner climbs from inner, meets docs and throws; this
    // keeps the parent chain free of cycles.
    checkedParent(workspace(workspaceId), *parentId);
    if (isWithin(workspaceId, *parentId, itemId)) {
      throw FakeError(ErrorCode::invalid_move, "An item cannot move into itself.");
    }
    oldParent = target.parentId;
    target.parentId = *parentId;
  }
  if (renames) target.name = std::move(*name);
  ++target.metadataVersion;
  logUpsert(workspaceId, target, std::move(oldParent));
  return target;
}

Schemas::Item FakeState::rename(const std::string& workspaceId, const std::string& itemId, std::string name) {
  return edit(workspaceId, itemId, std::nullopt, std::move(name));
}

Schemas::Item FakeState::move(const std::string& workspaceId, const std::string& itemId, std::string parentId) {
  return edit(workspaceId, itemId, std::move(parentId), std::nullopt);
}

Schemas::Item FakeState::bumpMetadataVersion(const std::string& workspaceId, const std::string& itemId) {
  Schemas::Item& target = item(workspaceId, itemId);
  ++target.metadataVersion;
  logUpsert(workspaceId, target);
  return target;
}

// Marks the item and its live descendants with the item's id. Each parentId stays, so restore()
// knows the old place.
Schemas::Item FakeState::trash(const std::string& workspaceId, const std::string& itemId) {
  Schemas::Item& root = item(workspaceId, itemId);
  if (!root.parentId) throw FakeError(ErrorCode::invalid_request, "The root cannot be trashed.");
  if (root.trashRootId) throw FakeError(ErrorCode::invalid_request, "The item is in the trash.");
  root.trashRootId = itemId;
  ++root.metadataVersion;
  // Only the root can be logged as a removal; its descendants are upserts either way. The copy of
  // root already has the new mark and version.
  if (trashRootAsRemoval) {
    appendEntry(workspace(workspaceId),
                Schemas::Removal{.itemId = itemId, .oldParentId = *root.parentId, .trashedItem = root});
  } else {
    logUpsert(workspaceId, root);
  }
  for (auto& [id, other] : workspace(workspaceId).items) {
    // A descendant trashed earlier on its own keeps its own mark: if inner was trashed before
    // docs, restoring docs leaves inner in the trash.
    if (id == itemId || other.trashRootId || !isWithin(workspaceId, id, itemId)) continue;
    other.trashRootId = itemId;
    ++other.metadataVersion;
    logUpsert(workspaceId, other);
  }
  return root;
}

Schemas::Item FakeState::restore(const std::string& workspaceId, const std::string& itemId,
                                 std::optional<std::string> parentId, std::optional<std::string> name) {
  Schemas::Item& root = item(workspaceId, itemId);
  // Turns away a live item, whose trashRootId is empty, and a trashed descendant, whose
  // trashRootId names another item.
  if (root.trashRootId != itemId) throw FakeError(ErrorCode::invalid_request, "The item is not a trash root.");
  // trash() refuses an item without a parent, so a trash root has one to fall back on. If that
  // folder is now in the trash, checkedParent() throws.
  const std::string destination = parentId.value_or(*root.parentId);
  checkedParent(workspace(workspaceId), destination);
  if (isWithin(workspaceId, destination, itemId)) {
    throw FakeError(ErrorCode::invalid_move, "An item cannot move into itself.");
  }
  std::optional<std::string> oldParent;
  if (destination != root.parentId) oldParent = std::exchange(root.parentId, destination);
  if (name) root.name = std::move(*name);
  root.trashRootId.reset();
  // The version steps first, so both fields get the same number: 3 for an item trashed at version
  // 2.
  root.restoredAtVersion = ++root.metadataVersion;
  logUpsert(workspaceId, root, std::move(oldParent));
  for (auto& [id, other] : workspace(workspaceId).items) {
    // The root's mark was cleared above, so it is skipped here and not stepped twice.
    if (other.trashRootId != itemId) continue;
    other.trashRootId.reset();
    other.restoredAtVersion = ++other.metadataVersion;
    logUpsert(workspaceId, other);
  }
  return root;
}

// Works from the leaves up, so the removals of children are logged before that of their parent.
void FakeState::deletePermanently(const std::string& workspaceId, const std::string& itemId) {
  const Schemas::Item& target = item(workspaceId, itemId);
  if (!target.parentId) throw FakeError(ErrorCode::invalid_request, "The root cannot be deleted.");
  FakeWorkspace& space = workspace(workspaceId);
  // children() returns copies, so erasing during the loop is harmless to it. Trashed children are
  // included, or they would be left with a parent that is gone.
  for (const Schemas::Item& child : children(workspaceId, itemId, true)) deletePermanently(workspaceId, child.id);
  // Copied because target refers to the item erased next.
  const std::string oldParent = *target.parentId;
  space.items.erase(itemId);
  space.shareLinks.erase(itemId);
  appendEntry(space, Schemas::Removal{.itemId = itemId, .oldParentId = oldParent});
}

Schemas::Item FakeState::replaceContent(const std::string& workspaceId, const std::string& itemId, std::string bytes) {
  Schemas::Item& target = item(workspaceId, itemId);
  if (target.kind != Kind::file) throw FakeError(ErrorCode::invalid_request, "Only files have contents.");
  const ContentVersion& content = storeContent(workspaceId, std::move(bytes));
  target.contentVersionId = content.id;
  target.size = content.size;
  ++target.metadataVersion;
  logUpsert(workspaceId, target);
  return target;
}

Schemas::Item FakeState::setPublicLinkBlocked(const std::string& workspaceId, const std::string& itemId,
                                              std::optional<bool> blocked) {
  Schemas::Item& target = item(workspaceId, itemId);
  // An empty value is stored as well. Unlike edit(), setting the same value again still steps the
  // version.
  target.publicLinkBlocked = blocked;
  ++target.metadataVersion;
  logUpsert(workspaceId, target);
  return target;
}

std::vector<Schemas::Item> FakeState::children(const std::string& workspaceId, const std::string& parentId,
                                               bool includeTrashed) const {
  std::vector<Schemas::Item> found;
  for (const auto& [id, child] : workspaces.at(workspaceId).items) {
    if (child.parentId == parentId && (includeTrashed || !child.trashRootId)) found.push_back(child);
  }
  return found;
}

// Compares folded names among live siblings. exceptId leaves out the item being renamed, which may
// take another case of its own name. edit() and addFolder() do not call this, so tests can set up
// clashing siblings through them.
const Schemas::Item* FakeState::collidingSibling(const std::string& workspaceId, const std::string& parentId,
                                                 std::string_view name, const std::string& exceptId) const {
  const std::string key = text::foldedForCollision(name);
  for (const auto& [id, sibling] : workspaces.at(workspaceId).items) {
    if (id == exceptId || sibling.parentId != parentId || sibling.trashRootId) continue;
    if (text::foldedForCollision(sibling.name) == key) return &sibling;
  }
  return nullptr;
}

// Climbs the parentId chain and counts an item as within itself. It ends with false at an item
// without a parent or at an unknown parent id, and relies on the chain having no cycle.
bool FakeState::isWithin(const std::string& workspaceId, const std::string& itemId,
                         const std::string& ancestorId) const {
  const FakeWorkspace& space = workspaces.at(workspaceId);
  for (auto current = space.items.find(itemId); current != space.items.end();) {
    if (current->first == ancestorId) return true;
    if (!current->second.parentId) return false;
    current = space.items.find(*current->second.parentId);
  }
  return false;
}

}  // namespace vantrel::fake
