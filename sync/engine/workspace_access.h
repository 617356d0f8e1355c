// The rules of a workspace that the File Provider extension applies before it
// writes and when it names items of a legacy single-workspace domain.
#pragma once

#include <string_view>

#include "platform/fileprovider/item_identifier.h"
#include "sync/foundation/schemas_items.h"

namespace vantrel {

// The write rule: allowed when the role is editor and either a child is being
// created in `target` or `target` is not the workspace's root (exact text).
// Otherwise throws CocoaError 513 (fileWriteNoPermission) with empty user
// info: a reader writes nothing, and an editor may create items inside the
// root but may not rename, move, replace, trash or delete the root itself.
void requireFinderWrite(const Components::Schemas::Workspace& workspace, std::string_view target,
                        bool creatingChild);

// The identifier under which a legacy single-workspace domain shows an item:
// the root container for the workspace's rootId (exact text), the id
// unchanged otherwise.
fp::ItemIdentifier finderIdentifier(const Components::Schemas::Workspace& workspace, std::string_view itemID);

}  // namespace vantrel
