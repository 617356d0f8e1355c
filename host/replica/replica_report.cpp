// What the extension reports: listings, pages and change batches.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host/replica/replica.h"
#include "host/replica/replica_files.h"
#include "host/replica/replica_rows.h"
#include "platform/database/release_memory.h"

namespace vantrel::host {
namespace {

using database::WriteTransaction;

bool hasLocalData(const ReplicaItem& item) {
  return item.content == ContentState::dirty || item.pending == PendingChange::create ||
         item.pending == PendingChange::modify;
}

// Properties of a reported item merged with the item's local change: fields
// changed here and not yet sent keep their local values.
ItemProperties merged(const ReplicaItem& existing, ItemProperties reported) {
  if (existing.pending == PendingChange::none) return reported;
  const ItemProperties& local = existing.properties;
  if (existing.pendingFields & kFieldFilename) reported.filename = local.filename;
  if (existing.pendingFields & kFieldParent) reported.parent = local.parent;
  if (existing.content == ContentState::dirty) reported.size = local.size;
  return reported;
}

// Whether the row changed here after `requestedAt`, the moment the report
// was asked for: what the report says of it is older than what the row holds
// (a change made here since, or the extension's answer to one).
bool changedSince(WriteTransaction& tx, const ReplicaItem& item, std::optional<std::int64_t> requestedAt) {
  return requestedAt && rows::localMark(tx, item.row) > *requestedAt;
}

// `forgettingSince` is `requestedAt` when an item was forgotten since then
// (see rows::forget), none otherwise, and `absent` says the item has no row
// (see absentAmong): a listing of many new items then asks nothing more of
// each.
void applyUpdate(WriteTransaction& tx, const ItemProperties& reported, const rows::Reported& source,
                 std::optional<std::int64_t> requestedAt, std::optional<std::int64_t> forgettingSince,
                 bool absent, rows::BatchInserter& inserter, RemovedFiles& removed,
                 const std::filesystem::path& contents) {
  const std::optional<ReplicaItem> existing = absent ? std::nullopt : rows::find(tx, reported.identifier);
  if (existing && changedSince(tx, *existing, requestedAt)) {
    // Present, but as it was: the row stays as it is. A later report tells
    // what changed on the service since. Moved here since, it no longer
    // belongs to the listing of the folder it was reported in.
    if (existing->properties.parent == reported.parent) {
      rows::markReported(tx, reported.identifier, source.source, source.report);
    }
    return;
  }
  if (!existing) {
    // An item removed here and acknowledged after the report was asked for stays gone.
    if (forgettingSince && rows::forgottenSince(tx, reported.identifier, *forgettingSince)) return;
    inserter.insert(reported, source);
    return;
  }
  ReplicaItem item = *existing;
  item.properties = merged(*existing, reported);
  const bool contentsChanged =
      existing->properties.version && reported.version &&
      existing->properties.version->content != reported.version->content;
  if (item.content == ContentState::materialized && contentsChanged) {
    // The stored copy is stale: drop it and fetch the new contents.
    item.content = ContentState::dataless;
    item.fetchWanted = true;
    removed.push_back(contents / std::to_string(item.row));
  }
  if (item.pending == PendingChange::none) item.syncState = SyncState::synced;
  rows::update(tx, std::move(item), *existing);
  inserter.changed();
  rows::markReported(tx, reported.identifier, source.source, source.report);
}

// Makes `item` a new local item again, so that its unsent data is created
// on the service anew rather than lost.
void recreate(WriteTransaction& tx, ReplicaItem item) {
  if (item.pending == PendingChange::create) return;  // already on its way to the service
  const ReplicaItem before = item;
  const fp::ItemIdentifier fresh = newTemporaryIdentifier();
  rows::renameIdentifier(tx, item.properties.identifier, fresh);
  item.properties.identifier = fresh;
  item.pending = PendingChange::create;
  item.pendingFields = kAllFields;
  item.baseVersion.reset();
  item.properties.version.reset();
  item.changeSerial = rows::nextCounter(tx, "change");
  tx.execute("UPDATE items SET change_order = ? WHERE row = ?", item.changeSerial, item.row);
  ReplicaItem renamed = before;
  renamed.properties.identifier = fresh;
  rows::update(tx, std::move(item), renamed);
}

// The service deleted `identifier`: its subtree goes, except the items with
// local data and the folders leading to them, which are created again.
void applyDeletion(WriteTransaction& tx, const fp::ItemIdentifier& identifier,
                   std::optional<std::int64_t> requestedAt, RemovedFiles& removed,
                   const std::filesystem::path& contents) {
  const std::optional<ReplicaItem> top = rows::find(tx, identifier);
  // An item changed here after the report was asked for is newer than the
  // report: the service had it then; a later report tells whether it is gone.
  if (!top || changedSince(tx, *top, requestedAt)) return;
  const std::vector<ReplicaItem> items = rows::subtree(tx, *top);
  std::set<fp::ItemIdentifier> keep;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (hasLocalData(*it) || keep.contains(it->properties.identifier)) {
      keep.insert(it->properties.identifier);
      keep.insert(it->properties.parent);
    }
  }
  for (const ReplicaItem& item : items) {
    if (keep.contains(item.properties.identifier)) {
      // Re-read: recreating its parent renamed the parent it points to.
      recreate(tx, *rows::find(tx, item.properties.identifier));
    } else {
      rows::erase(tx, item);
      if (item.content != ContentState::dataless) removed.push_back(contents / std::to_string(item.row));
    }
  }
}

void storeAnchor(WriteTransaction& tx, const fp::ItemIdentifier& container,
                 const std::optional<Bytes>& anchor, bool listed) {
  tx.execute(
      "INSERT INTO containers (identifier, anchor, listed) VALUES (?, ?, ?)"
      " ON CONFLICT (identifier) DO UPDATE SET anchor = excluded.anchor,"
      " listed = max(listed, excluded.listed)",
      container.rawValue(), anchor, listed);
}

// Whether each item of `updated` has no row (every occurrence of an
// identifier that is there twice), in one query rather than one lookup per
// item. Identifiers that are not UTF-8 are not asked for (they are looked up
// one by one): they count as present here.
std::vector<bool> absentAmong(WriteTransaction& tx, const std::vector<ItemProperties>& updated) {
  std::string identifiers = "[";
  std::vector<std::size_t> positions;  // in `updated`, by element of the array
  positions.reserve(updated.size());
  for (std::size_t index = 0; index < updated.size(); ++index) {
    const std::size_t mark = identifiers.size();
    if (!positions.empty()) identifiers += ',';
    if (!rows::appendJsonString(identifiers, updated[index].identifier.rawValue())) {
      identifiers.resize(mark);
      continue;
    }
    positions.push_back(index);
  }
  identifiers += ']';
  std::vector<bool> absent(updated.size(), false);
  if (positions.empty()) return absent;
  // By the element's place in the array: no identifier is copied out.
  database::Statement rows = tx.query(
      "SELECT reported.key FROM json_each(?) AS reported"
      " WHERE NOT EXISTS (SELECT 1 FROM items WHERE identifier = reported.value)",
      identifiers);
  while (rows.step()) absent[positions.at(static_cast<std::size_t>(rows.column<std::int64_t>(0)))] = true;
  return absent;
}

// One report's deletions, then its updates, under one new value of the
// "report" counter; see Replica::applyReport.
void applyItems(WriteTransaction& tx, const fp::ItemIdentifier& source, const std::vector<fp::ItemIdentifier>& deleted,
                const std::vector<ItemProperties>& updated, std::optional<std::int64_t> requestedAt,
                RemovedFiles& removed, const std::filesystem::path& contents) {
  const std::int64_t report = rows::nextCounter(tx, "report");
  for (const fp::ItemIdentifier& identifier : deleted) applyDeletion(tx, identifier, requestedAt, removed, contents);
  std::optional<std::int64_t> forgettingSince;
  if (requestedAt && tx.queryValue<std::int64_t>("SELECT 1 FROM forgotten WHERE mark > ? LIMIT 1", *requestedAt)) {
    forgettingSince = requestedAt;
  }
  // After the deletions, which may drop rows; the updates only add the rows
  // of the items they insert, which then count as present.
  const std::vector<bool> absent = absentAmong(tx, updated);
  std::vector<const ItemProperties*> expected;
  for (std::size_t index = 0; index < updated.size(); ++index) {
    if (absent[index]) expected.push_back(&updated[index]);
  }
  // An identifier reported twice has no row only until its first occurrence is inserted.
  std::unordered_set<std::string_view> inserted;
  inserted.reserve(expected.size());
  rows::BatchInserter inserter(tx, std::move(expected));
  for (std::size_t index = 0; index < updated.size(); ++index) {
    const ItemProperties& properties = updated[index];
    const bool wasAbsent = absent[index] && inserted.insert(properties.identifier.rawValue()).second;
    applyUpdate(tx, properties, {source, report}, requestedAt, forgettingSince, wasAbsent, inserter, removed,
                contents);
  }
  inserter.finish();
}

}  // namespace

std::int64_t Replica::beginListing(const fp::ItemIdentifier& container) {
  return database_->write([&](WriteTransaction& tx) {
    tx.execute("UPDATE containers SET listed = 0 WHERE identifier = ?", container.rawValue());
    return rows::nextCounter(tx, "report");
  });
}

void Replica::finishListing(const fp::ItemIdentifier& container, std::int64_t mark,
                            const std::optional<Bytes>& anchor, const std::vector<ItemProperties>& lastItems) {
  RemovedFiles removed;
  database_->write([&](WriteTransaction& tx) {
    if (!lastItems.empty()) applyItems(tx, container, {}, lastItems, mark, removed, folder_ / "contents");
    // An item changed here after the listing began may be missing from its
    // pages only because it changed between them (created, renamed, moved
    // in): it stays.
    const std::vector<ReplicaItem> stale = rows::readItems(
        tx.query("SELECT " VANTREL_REPLICA_ITEM_COLUMNS
                 " FROM items WHERE source = ? AND last_report < ? AND local_mark < ? ORDER BY row",
                 container.rawValue(), mark, mark));
    for (const ReplicaItem& item : stale) {
      applyDeletion(tx, item.properties.identifier, mark, removed, folder_ / "contents");
    }
    storeAnchor(tx, container, anchor, true);
  });
  removeFiles(removed);
}

void Replica::releaseWriterCache() { database::releaseWriterCache(*database_); }

std::int64_t Replica::reportMark() {
  return database_->write([&](WriteTransaction& tx) { return rows::nextCounter(tx, "report"); });
}

void Replica::applyReport(const fp::ItemIdentifier& source,
                          const std::vector<fp::ItemIdentifier>& deleted,
                          const std::vector<ItemProperties>& updated,
                          const std::optional<Bytes>& anchor, std::optional<std::int64_t> requestedAt) {
  RemovedFiles removed;
  database_->write([&](WriteTransaction& tx) {
    applyItems(tx, source, deleted, updated, requestedAt, removed, folder_ / "contents");
    if (anchor) storeAnchor(tx, source, anchor, false);
  });
  removeFiles(removed);
}

}  // namespace vantrel::host
