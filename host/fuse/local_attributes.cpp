/*
 * Keeps at most one SQLite row per replica row, with a time, the content version it belongs to, a
 * sending mark and permission bits, and reads them back through shownIn. setModificationTime and
 * setPermissions upsert only their own columns, so either can come first without erasing the
 * other. A time marked sending shows whatever the version, until adopt ties it to the version the
 * replica then holds. noted_ only spares noteSeen repeated writes; mutex_ guards it and is never
 * held across a database call.
 */
#include "host/fuse/local_attributes.h"

#include <algorithm>
#include <vector>

#include "platform/database/migrator.h"

namespace vantrel::host {
namespace {

using database::ReadTransaction;
using database::WriteTransaction;

const database::Migrator& migrator() {
  static const database::Migrator* instance = new database::Migrator({
      database::Migration{"host-view-1",
                          [](WriteTransaction& tx) {
                            // mtime and version may be NULL, since setPermissions can make a row
                            // that has no time yet.
                            tx.executeScript(
                                "CREATE TABLE attributes (row INTEGER PRIMARY KEY, mtime INTEGER, version BLOB, "
                                "sending INTEGER NOT NULL DEFAULT 0, executable INTEGER NOT NULL DEFAULT 0)");
                          }},
      // Every permission bit, not the executable one alone; rows of before
      // keep that one ("executable", still written beside it).
      database::Migration{"host-view-2",
                          [](WriteTransaction& tx) {
                            // Existing rows read NULL here, which is how shownIn knows to fall
                            // back on "executable".
                            tx.executeScript("ALTER TABLE attributes ADD COLUMN permissions INTEGER");
                          }},
  });
  return *instance;
}

Bytes contentVersion(const ReplicaItem& item) {
  return item.properties.version ? item.properties.version->content : Bytes();
}

LocalAttributes::Shown shownIn(ReadTransaction& tx, const ReplicaItem& item) {
  LocalAttributes::Shown shown;
  auto statement =
      tx.query("SELECT mtime, version, sending, executable, permissions FROM attributes WHERE row = ?", item.row);
  if (!statement.step()) return shown;
  if (const auto permissions = statement.column<std::optional<std::int64_t>>(4)) {
    shown.permissions = static_cast<mode_t>(*permissions & 0777);
  } else if (statement.column<std::int64_t>(3) != 0 && !item.properties.isFolder) {
    shown.permissions = 0755;  // a file made executable before the other bits were kept
  }
  const bool sending = statement.column<std::int64_t>(2) != 0;
  // A NULL version equals no content version, so a row made for permissions alone shows no time.
  if (sending || statement.column<std::optional<Bytes>>(1) == std::optional(contentVersion(item))) {
    shown.modificationTime = statement.column<std::optional<std::int64_t>>(0);
  }
  return shown;
}

}  // namespace

LocalAttributes::LocalAttributes(const std::filesystem::path& file) {
  database::Configuration configuration;
  configuration.busyTimeout = std::chrono::seconds(5);
  database_ = std::make_unique<database::Database>(file, configuration);
  migrator().migrate(*database_);
}

LocalAttributes::Shown LocalAttributes::shown(const ReplicaItem& item) const {
  return database_->read([&](ReadTransaction& tx) { return shownIn(tx, item); });
}

std::vector<LocalAttributes::Shown> LocalAttributes::shown(const std::vector<ReplicaItem>& items) const {
  // One read transaction covers the whole list, and result i belongs to items[i], also when that
  // item has no row.
  return database_->read([&](ReadTransaction& tx) {
    std::vector<Shown> shown;
    shown.reserve(items.size());
    for (const ReplicaItem& item : items) shown.push_back(shownIn(tx, item));
    return shown;
  });
}

void LocalAttributes::noteSeen(const std::vector<ReplicaItem>& items, std::int64_t now) {
  std::vector<const ReplicaItem*> fresh;
  {
    std::lock_guard lock(mutex_);
    for (const ReplicaItem& item : items) {
      // Folders and items without a version have no contents to tie a time to, and a dirty item's
      // contents are a local change.
      if (item.properties.isFolder || !item.properties.version || item.content == ContentState::dirty) continue;
      const auto it = noted_.find(item.row);
      if (it == noted_.end() || it->second != contentVersion(item)) fresh.push_back(&item);
    }
  }
  if (fresh.empty()) return;
  database_->write([&](WriteTransaction& tx) {
    for (const ReplicaItem* seen : fresh) {
      const ReplicaItem& item = *seen;
      // The WHERE keeps a time that is still sending, and one already held for this same version,
      // such as a time a program set. A NULL version is tested apart because != with NULL is not
      // true in SQL.
      tx.execute(
          "INSERT INTO attributes (row, mtime, version) VALUES (?, ?, ?) "
          "ON CONFLICT (row) DO UPDATE SET mtime = excluded.mtime, version = excluded.version "
          "WHERE attributes.sending = 0 AND (attributes.version IS NULL OR attributes.version != excluded.version)",
          item.row, now, contentVersion(item));
    }
  });
  // Noted only after the write, so if that throws, the next listing tries these rows again.
  std::lock_guard lock(mutex_);
  for (const ReplicaItem* item : fresh) noted_[item->row] = contentVersion(*item);
}

// Must go with a change to a row's time: if forget(7) left 7 in noted_, noteSeen would skip row 7
// at the same version and it would stay without a time.
void LocalAttributes::unsee(std::int64_t row) {
  std::lock_guard lock(mutex_);
  noted_.erase(row);
}

void LocalAttributes::setModificationTime(const ReplicaItem& item, std::int64_t nanoseconds, bool sending) {
  unsee(item.row);
  database_->write([&](WriteTransaction& tx) {
    tx.execute(
        "INSERT INTO attributes (row, mtime, version, sending) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (row) DO UPDATE SET mtime = excluded.mtime, version = excluded.version, sending = excluded.sending",
        item.row, nanoseconds, contentVersion(item), std::int64_t{sending ? 1 : 0});
  });
}

void LocalAttributes::setPermissions(std::int64_t row, mode_t permissions) {
  database_->write([&](WriteTransaction& tx) {
    // Bits above 0777 are dropped: 04750 is stored as permissions 0750 with executable 1, and 0640
    // gives executable 0.
    tx.execute(
        "INSERT INTO attributes (row, executable, permissions) VALUES (?, ?, ?) "
        "ON CONFLICT (row) DO UPDATE SET executable = excluded.executable, permissions = excluded.permissions",
        row, std::int64_t{(permissions & 0111) != 0 ? 1 : 0}, static_cast<std::int64_t>(permissions & 0777));
  });
}

void LocalAttributes::carry(std::int64_t from, std::int64_t to) {
  unsee(from);
  unsee(to);
  database_->write([&](WriteTransaction& tx) {
    // Row is the primary key, so the target's row must go before the update can take its number.
    // If `from` has no row, `to` ends with none.
    tx.execute("DELETE FROM attributes WHERE row = ?", to);
    // The recorded version is that of the contents under `from`, so the sending mark keeps the
    // time shown until adopt records the version of `to`.
    tx.execute("UPDATE attributes SET row = ?, sending = 1 WHERE row = ?", to, from);
  });
}

void LocalAttributes::forget(std::int64_t row) {
  unsee(row);
  database_->write([&](WriteTransaction& tx) { tx.execute("DELETE FROM attributes WHERE row = ?", row); });
}

void LocalAttributes::adopt(const Replica& replica) {
  const std::vector<std::int64_t> sending = database_->read([&](ReadTransaction& tx) {
    std::vector<std::int64_t> rows;
    auto statement = tx.query("SELECT row FROM attributes WHERE sending = 1");
    while (statement.step()) rows.push_back(statement.column<std::int64_t>(0));
    return rows;
  });
  // The rows were collected first, so the replica is asked outside any transaction here, and each
  // row settles in its own write.
  for (const std::int64_t row : sending) {
    const std::optional<ReplicaItem> item = replica.itemAtRow(row);
    if (item && item->pending != PendingChange::none) continue;  // still on its way
    unsee(row);
    database_->write([&](WriteTransaction& tx) {
      if (item) {
        // A time set at version A and answered with B is now tied to B, so it still shows after
        // the mark is cleared.
        tx.execute("UPDATE attributes SET version = ?, sending = 0 WHERE row = ?", contentVersion(*item), row);
      } else {
        tx.execute("DELETE FROM attributes WHERE row = ?", row);
      }
    });
  }
}

}  // namespace vantrel::host
