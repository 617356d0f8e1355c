#include "sync/index/index_item_rules.h"

#include <cstdint>

#include "sync/index/compact_json.h"
#include "sync/index/index_scope.h"

namespace vantrel::index_rules {

std::optional<std::string> filedParent(const Components::Schemas::Item& item) {
  if (item.trashRootId && *item.trashRootId == item.id) return std::string(kTrashContainer);
  return item.parentId;
}

Bytes encodeItem(const Components::Schemas::Item& item) { return bytesOf(compactJson(item)); }

Components::Schemas::Item decodeItem(const Bytes& blob) {
  return json::decode<Components::Schemas::Item>(textOf(blob));
}

bool visibleAgainst(const Components::Schemas::Item& item,
                    const std::optional<std::optional<std::int64_t>>& barrier) {
  if (!barrier) return true;
  if (!*barrier) return false;
  const std::int64_t value = **barrier;
  if (isTrashed(item)) return item.metadataVersion >= value;
  return value < item.restoredAtVersion.value_or(0);
}

std::optional<std::int64_t> barrierRaise(const Components::Schemas::Item& item) {
  if (isTrashed(item)) return item.metadataVersion;
  // The lowest version the service could send keeps its value rather than
  // wrapping round to the highest, which would hide the item for good.
  if (item.restoredAtVersion) return *item.restoredAtVersion - (*item.restoredAtVersion > INT64_MIN ? 1 : 0);
  return std::nullopt;
}

}  // namespace vantrel::index_rules
