// Snapshot staging and install, change application, and the current item.
#include <variant>

#include "platform/base/uuid.h"
#include "sync/foundation/sync_error.h"
#include "sync/index/index.h"
#include "sync/index/index_item_rules.h"

namespace vantrel {

namespace {

using Components::Schemas::ChangePage;
using Components::Schemas::Item;
using database::Transaction;
using database::WriteTransaction;

// One change of a feed page, reduced to what application needs.
struct Change {
  std::string id;                        // the id the change is recorded under
  std::optional<Item> item;              // the state after the change; none when gone for good
  std::optional<std::string> oldParent;  // the service's parent before the change
};

Change changeOf(const ChangePage::changesPayloadPayload& entry) {
  if (const auto* upsert = std::get_if<Components::Schemas::Upsert>(&entry)) {
    return {upsert->item.id, upsert->item, upsert->oldParentId};
  }
  const auto& removal = std::get<Components::Schemas::Removal>(entry);
  // Recorded under `itemId`, another item's state would answer every read of
  // that id, and what is done to the id would reach the other item.
  if (removal.trashedItem && removal.trashedItem->id != removal.itemId) {
    throw SyncError::invalidResponse("The changes feed moved an item to the trash as another item.");
  }
  return {removal.itemId, removal.trashedItem, removal.oldParentId};
}

// The barrier row of `id`: absent without a row, nullopt inside for NULL.
std::optional<std::optional<std::int64_t>> barrierOf(std::string_view id, Transaction& transaction) {
  database::Statement row = transaction.query("SELECT trashedVersion FROM removal_barrier WHERE id = ?", id);
  if (!row.step()) return std::nullopt;
  return row.column<std::optional<std::int64_t>>(0);
}

// True when the stored current version is as new as `item` or newer.
bool isStale(std::string_view id, const Item& item, Transaction& transaction) {
  const auto stored = transaction.queryValue<std::int64_t>(
      "SELECT metadata FROM item_version WHERE id = ? AND last IS NULL", id);
  return stored && *stored >= item.metadataVersion;
}

void raiseBarrier(const Item& item, WriteTransaction& transaction) {
  const auto value = index_rules::barrierRaise(item);
  if (!value) return;
  transaction.execute(
      "INSERT INTO removal_barrier VALUES (?, ?) "
      "ON CONFLICT(id) DO UPDATE SET trashedVersion = MAX(trashedVersion, excluded.trashedVersion)",
      item.id, *value);
}

// Closes the current version of the change's id at `sequence`, opens the new
// one (when the item still exists) and writes the journal row.
void record(const Change& change, std::int64_t sequence, WriteTransaction& transaction) {
  const auto previousParent = transaction.queryValue<std::optional<std::string>>(
      "SELECT parent FROM item_version WHERE id = ? AND last IS NULL", change.id);
  const std::optional<std::string> fromParent =
      previousParent && *previousParent ? *previousParent : change.oldParent;
  std::optional<std::string> toParent;
  std::optional<Bytes> blob;
  if (change.item) {
    toParent = index_rules::filedParent(*change.item);
    blob = index_rules::encodeItem(*change.item);
  }
  transaction.execute("UPDATE item_version SET last = ? WHERE id = ? AND last IS NULL", sequence, change.id);
  if (change.item) {
    transaction.execute("INSERT INTO item_version VALUES (?, ?, ?, ?, NULL, ?)", change.id, toParent, *blob,
                        sequence, change.item->metadataVersion);
  }
  transaction.execute("INSERT INTO journal VALUES (?, ?, ?, ?, ?)", sequence, change.id, fromParent, toParent,
                      blob);
}

// Whether a change that carries an item may be recorded; raises its barrier
// when it may.
bool admit(const Change& change, WriteTransaction& transaction) {
  const Item& item = *change.item;
  if (!index_rules::visibleAgainst(item, barrierOf(item.id, transaction))) return false;
  if (isStale(change.id, item, transaction)) return false;
  raiseBarrier(item, transaction);
  return true;
}

}  // namespace

void Index::clearBootstrap(WriteTransaction& transaction) const {
  transaction.execute("DELETE FROM bootstrap");
}

void Index::insertBootstrap(const std::vector<Item>& items, const std::optional<std::string>& installing,
                            WriteTransaction& transaction) const {
  database::Statement insert =
      transaction.prepare("INSERT INTO bootstrap VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING");
  for (const Item& item : items) {
    insert.bind(item.id, index_rules::filedParent(item), index_rules::encodeItem(item), item.metadataVersion,
                index_rules::isTrashed(item), item.restoredAtVersion);
    insert.run();
    // Which of two listings of one id is current cannot be told: refuse both.
    if (transaction.changes() == 0) throw SyncError::invalidResponse(kSnapshotChanged);
  }
  if (!installing) return;
  transaction.executeScript(index_rules::kInstallScript);
  transaction.execute("INSERT OR REPLACE INTO state VALUES (1, ?, 0, ?)", Uuid::random().wire(), *installing);
}

IndexState Index::apply(const ChangePage& page, const Anchor& from, WriteTransaction& transaction) const {
  const auto stored = state(transaction);
  if (!stored || stored->anchor != from) throw SyncError::expiredAnchor();
  std::int64_t sequence = from.sequence;
  for (const auto& entry : page.changes) {
    const Change change = changeOf(entry);
    if (!change.item) {
      // Gone for good: hidden from now on, and always recorded.
      transaction.execute("INSERT OR REPLACE INTO removal_barrier VALUES (?, NULL)", change.id);
    } else if (!admit(change, transaction)) {
      continue;
    }
    record(change, ++sequence, transaction);
  }
  transaction.execute("UPDATE state SET cursor = ?, sequence = ?", page.cursor, sequence);
  return IndexState{.anchor = {.generation = from.generation, .sequence = sequence}, .cursor = page.cursor};
}

std::optional<Item> Index::currentItem(std::string_view id, Transaction& transaction) const {
  const auto blob =
      transaction.queryValue<Bytes>("SELECT item FROM item_version WHERE id = ? AND last IS NULL", id);
  if (!blob) return std::nullopt;
  return index_rules::decodeItem(*blob);
}

}  // namespace vantrel
