// How the index files, stores and hides items: the trash-container rule, the
// item blobs and the visibility rule. Shared by the index's own sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/bytes.h"
#include "sync/foundation/schemas_items.h"

namespace vantrel::index_rules {

// True while the item lies in a trashed subtree.
inline bool isTrashed(const Components::Schemas::Item& item) { return item.trashRootId.has_value(); }

// The parent the index files the item under: the trash container for the root
// of a trashed subtree, else its own parent (none for the workspace root).
std::optional<std::string> filedParent(const Components::Schemas::Item& item);

// The item's JSON as stored in the `item` columns, and back. decodeItem throws
// the JSON layer's DecodingError for a blob that is not an item.
Bytes encodeItem(const Components::Schemas::Item& item);
Components::Schemas::Item decodeItem(const Bytes& blob);

// The visibility rule for a whole item state against the barrier row of its
// id: `barrier` is absent without a row, holds nullopt for a NULL barrier and
// the value otherwise.
bool visibleAgainst(const Components::Schemas::Item& item,
                    const std::optional<std::optional<std::int64_t>>& barrier);

// The value a recorded state raises its barrier to, or nothing when it raises
// none: the metadata version of a trashed item, one below the restore version
// of a restored one (the trashed value wins when both hold).
std::optional<std::int64_t> barrierRaise(const Components::Schemas::Item& item);

}  // namespace vantrel::index_rules
