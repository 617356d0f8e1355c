#include "sync/engine/workspace_access.h"

#include <string>

#include "sync/engine/engine_errors.h"

namespace vantrel {

void requireFinderWrite(const Components::Schemas::Workspace& workspace, std::string_view target,
                        bool creatingChild) {
  const bool editor = workspace.role == Components::Schemas::Workspace::rolePayload::editor;
  if (editor && (creatingChild || target != workspace.rootId)) return;
  throw writeNoPermission();
}

fp::ItemIdentifier finderIdentifier(const Components::Schemas::Workspace& workspace, std::string_view itemID) {
  if (itemID == workspace.rootId) return fp::ItemIdentifier::rootContainer();
  return fp::ItemIdentifier(std::string(itemID));
}

}  // namespace vantrel
