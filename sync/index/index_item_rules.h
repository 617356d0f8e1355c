// How the index files, stores and hides items: the trash-container rule, the
// item blobs, the visibility rule and the snapshot install. Shared by the
// index's own sources (and by the baseline of the index benchmark, which runs
// the same statements).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/bytes.h"
#include "platform/database/sql.h"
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

// Replaces history by the staged snapshot. Barriers are settled first, so the
// staged rows they hide never become versions:
// (1) items current before but missing from the snapshot are gone for good;
// (2) staged rows hidden by their barrier are dropped (the visibility rule on
//     the staged columns);
// (3) trashed or restored rows raise their barrier, a trashed row by its
//     metadata version even when it also carries a restore, as application does;
// (4-7) versions and journal are replaced by the staged rows at sequence 0.
inline constexpr database::Sql kInstallScript =
    "INSERT INTO removal_barrier (id, trashedVersion)"
    "  SELECT v.id, NULL FROM item_version v"
    "  WHERE v.last IS NULL AND NOT EXISTS (SELECT 1 FROM bootstrap s WHERE s.id = v.id)"
    "  ON CONFLICT(id) DO UPDATE SET trashedVersion = NULL;"
    "DELETE FROM bootstrap WHERE EXISTS (SELECT 1 FROM removal_barrier r WHERE r.id = bootstrap.id AND ("
    "  r.trashedVersion IS NULL"
    "  OR (bootstrap.trashed = 1 AND bootstrap.metadata < r.trashedVersion)"
    "  OR (bootstrap.trashed = 0 AND COALESCE(bootstrap.restored, 0) <= r.trashedVersion)));"
    "INSERT INTO removal_barrier (id, trashedVersion)"
    "  SELECT id, CASE WHEN trashed = 1 THEN metadata ELSE restored - 1 END FROM bootstrap"
    "  WHERE trashed = 1 OR restored IS NOT NULL"
    "  ON CONFLICT(id) DO UPDATE SET trashedVersion = MAX(trashedVersion, excluded.trashedVersion);"
    "DELETE FROM item_version;"
    "DELETE FROM journal;"
    "INSERT INTO item_version (id, parent, item, first, last, metadata)"
    "  SELECT id, parent, item, 0, NULL, metadata FROM bootstrap;"
    "DELETE FROM bootstrap;";

}  // namespace vantrel::index_rules
