// Contents and local changes of the replica.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "host/replica/local_name.h"
#include "host/replica/replica.h"
#include "host/replica/replica_files.h"
#include "host/replica/replica_rows.h"
#include "platform/base/error.h"
#include "platform/base/uuid.h"
#include "platform/fileprovider/error.h"
#include "platform/log/logger.h"

namespace vantrel::host {
namespace {

using database::WriteTransaction;

ReplicaItem require(WriteTransaction& tx, const fp::ItemIdentifier& identifier) {
  std::optional<ReplicaItem> item = rows::find(tx, identifier);
  if (!item) throw fp::Error(fp::Error::noSuchItem);
  return std::move(*item);
}

// Moves `from` to `to` atomically (both in the replica's folder).
void moveInto(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) throw POSIXError(errno, to.string());
}

// Throws noSuchItem unless `parent` is a container or an item of the replica,
// read in the transaction that records the change: a new folder's creation
// answered meanwhile gave it its final identifier, and an item recorded under
// the temporary one would be out of the tree.
void requireParent(WriteTransaction& tx, const fp::ItemIdentifier& parent) {
  if (parent == fp::ItemIdentifier::rootContainer() || parent == fp::ItemIdentifier::trashContainer()) return;
  if (!rows::find(tx, parent)) throw fp::Error(fp::Error::noSuchItem);
}

void beginChange(WriteTransaction& tx, ReplicaItem& item) {
  item.changeSerial = rows::nextCounter(tx, "change");
  // A creation that may have reached the service is sent again as one that
  // may already exist, whatever changed since: only its answer ends that.
  if (!isTemporaryIdentifier(item.properties.identifier)) item.attempts = 0;
  item.syncState = SyncState::synced;
  item.conflictingItem.reset();
  tx.execute("UPDATE items SET change_order = coalesce(change_order, ?) WHERE row = ?",
             item.changeSerial, item.row);
  rows::markLocal(tx, item.row);
}

void endChange(WriteTransaction& tx, ReplicaItem& item) {
  item.pending = PendingChange::none;
  item.pendingFields = 0;
  item.baseVersion.reset();
  item.attempts = 0;
  tx.execute("UPDATE items SET change_order = NULL WHERE row = ?", item.row);
}

// The content files of rows that live on, taken out of the content folder by
// a transaction: renamed aside inside it, while it holds the writer's lock,
// so that contents a later write records for the same row are never removed
// by this one; put back when the transaction rolls back, removed once it
// committed. (Removing them after the commit by their content path would
// delete whatever a write recorded there in between.) A file left aside by a
// process that died in between is settled when the replica opens (see
// setAsideName).
class SetAside {
 public:
  explicit SetAside(std::filesystem::path folder) : folder_(std::move(folder)) {}
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  ~SetAside() {
    if (!committed_) {
      // Rolled back: the rows still name their contents, which go back.
      for (const auto& [file, aside] : taken_) {
        if (std::rename(aside.c_str(), file.c_str()) != 0) {
          log::Logger("com.vantrel.host", "replica").error("Could not put back a content file: %{public}s", {file.string()});
        }
      }
      return;
    }
    RemovedFiles removed;
    for (const auto& entry : taken_) removed.push_back(entry.second);
    removeFiles(removed);
  }

  // Inside the transaction: moves `file`, the contents of `row`, aside when it exists.
  void take(const std::filesystem::path& file, std::int64_t row) {
    const std::filesystem::path aside = folder_ / setAsideName(row);
    if (std::rename(file.c_str(), aside.c_str()) == 0) {
      taken_.emplace_back(file, aside);
    } else if (errno != ENOENT) {
      throw POSIXError(errno, file.string());
    }
  }
  // After the transaction committed: what was taken is removed when this goes.
  void committed() noexcept { committed_ = true; }

 private:
  const std::filesystem::path folder_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> taken_;
  bool committed_ = false;
};

// Erases the item and its subtree, collecting their content files.
void eraseSubtree(WriteTransaction& tx, const ReplicaItem& top, RemovedFiles& removed,
                  const Replica& replica) {
  for (const ReplicaItem& item : rows::subtree(tx, top)) {
    rows::erase(tx, item);
    if (item.content != ContentState::dataless) removed.push_back(replica.contentPath(item));
  }
}

}  // namespace

void removeFiles(const RemovedFiles& files) noexcept {
  for (const std::filesystem::path& file : files) {
    if (std::remove(file.c_str()) == 0 || errno == ENOENT) continue;
    log::Logger("com.vantrel.host", "replica")
        .error("Could not remove a content file: %{public}s", {file.string()});
  }
}

std::string setAsideName(std::int64_t row) { return "aside-" + std::to_string(row) + "-" + Uuid::random().wire(); }

std::optional<std::int64_t> setAsideRow(const std::string& name) {
  if (!name.starts_with("aside-")) return std::nullopt;
  const std::size_t dash = name.find('-', 6);
  if (dash == std::string::npos || dash == 6) return std::nullopt;
  std::int64_t row = 0;
  const char* end = name.data() + dash;
  if (std::from_chars(name.data() + 6, end, row).ptr != end) return std::nullopt;
  return row;
}

fp::ItemIdentifier newTemporaryIdentifier() {
  return fp::ItemIdentifier("local-" + Uuid::random().wire());
}

bool isTemporaryIdentifier(const fp::ItemIdentifier& identifier) {
  return identifier.rawValue().starts_with("local-");
}

bool Replica::storeFetched(const ItemProperties& properties, std::int64_t expectedSerial,
                           const std::filesystem::path& file) {
  const bool stored = database_->write([&](WriteTransaction& tx) {
    std::optional<ReplicaItem> item = rows::find(tx, properties.identifier);
    if (!item || item->content == ContentState::dirty || item->changeSerial != expectedSerial ||
        item->pending == PendingChange::remove) {
      return false;
    }
    const ReplicaItem before = *item;
    item->properties = properties;
    if (item->pending != PendingChange::none) {
      if (item->pendingFields & kFieldFilename) item->properties.filename = before.properties.filename;
      if (item->pendingFields & kFieldParent) item->properties.parent = before.properties.parent;
    }
    item->content = ContentState::materialized;
    item->fetchWanted = false;
    moveInto(file, contentPath(*item));
    rows::markLocal(tx, item->row);
    rows::update(tx, std::move(*item), before);
    return true;
  });
  if (!stored) removeFiles({file});
  return stored;
}

void Replica::evict(const fp::ItemIdentifier& identifier) {
  SetAside removed(temporaryDirectory());
  database_->write([&](WriteTransaction& tx) {
    const std::vector<ReplicaItem> items = rows::subtree(tx, require(tx, identifier));
    for (const ReplicaItem& item : items) {
      if (item.content == ContentState::dirty || item.pending != PendingChange::none) {
        throw POSIXError(EBUSY, "The item has changes that are not synced yet.");
      }
    }
    for (const ReplicaItem& item : items) {
      if (item.content == ContentState::dataless && !item.fetchWanted) continue;
      tx.execute("UPDATE items SET content = 0, fetch_wanted = 0 WHERE row = ?", item.row);
      removed.take(contentPath(item), item.row);
    }
  });
  removed.committed();
}

void Replica::setFetchWanted(const fp::ItemIdentifier& identifier, bool wanted) {
  database_->write([&](WriteTransaction& tx) {
    require(tx, identifier);
    tx.execute("UPDATE items SET fetch_wanted = ? WHERE identifier = ?", wanted, identifier.rawValue());
  });
}

ReplicaItem Replica::createLocal(ItemProperties properties,
                                 const std::optional<std::filesystem::path>& contents) {
  return database_->write([&](WriteTransaction& tx) {
    requireParent(tx, properties.parent);
    ReplicaItem item;
    properties.identifier = newTemporaryIdentifier();
    properties.version.reset();
    item.properties = std::move(properties);
    item.pending = PendingChange::create;
    item.pendingFields = kAllFields;
    item.content = item.properties.isFolder ? ContentState::dataless : ContentState::dirty;
    item = rows::insert(tx, std::move(item));
    const ReplicaItem inserted = item;
    beginChange(tx, item);
    item = rows::update(tx, std::move(item), inserted);
    if (item.properties.isFolder) {
      // Made here, the folder holds exactly what was made in it: looking into
      // it never needs the service (which may not have it yet, or be offline).
      tx.execute("INSERT INTO containers (identifier, listed) VALUES (?, 1)"
                 " ON CONFLICT (identifier) DO UPDATE SET listed = 1",
                 item.properties.identifier.rawValue());
    }
    if (contents) moveInto(*contents, contentPath(item));
    return item;
  });
}

ReplicaItem Replica::modifyLocal(const fp::ItemIdentifier& identifier, std::uint64_t fields,
                                 const ItemProperties& properties,
                                 const std::optional<std::filesystem::path>& contents) {
  return database_->write([&](WriteTransaction& tx) {
    ReplicaItem item = require(tx, identifier);
    if (item.pending == PendingChange::remove) throw fp::Error(fp::Error::noSuchItem);
    const ReplicaItem before = item;
    if (item.pending == PendingChange::none) {
      item.pending = PendingChange::modify;
      item.baseVersion = item.properties.version;
    }
    if (fields & kFieldParent) requireParent(tx, properties.parent);
    item.pendingFields |= fields;
    if (fields & kFieldFilename) item.properties.filename = properties.filename;
    if (fields & kFieldParent) item.properties.parent = properties.parent;
    if (fields & kFieldContents) {
      item.properties.size = properties.size;
      item.content = ContentState::dirty;
      item.fetchWanted = false;
    }
    beginChange(tx, item);
    item = rows::update(tx, std::move(item), before);
    if (contents && (fields & kFieldContents)) moveInto(*contents, contentPath(item));
    return item;
  });
}

void Replica::removeLocal(const fp::ItemIdentifier& identifier) {
  RemovedFiles removed;
  database_->write([&](WriteTransaction& tx) {
    ReplicaItem item = require(tx, identifier);
    if (item.pending == PendingChange::create && item.attempts == 0) {
      eraseSubtree(tx, item, removed, *this);  // it never reached the service
      return;
    }
    // A creation already sent may be on the service (or on its way there):
    // it stays, hidden, until the service's item is removed too.
    const ReplicaItem before = item;
    if (item.pending == PendingChange::none) item.baseVersion = item.properties.version;
    item.pending = PendingChange::remove;
    beginChange(tx, item);
    rows::update(tx, std::move(item), before);
  });
  removeFiles(removed);
}

void Replica::acknowledge(const fp::ItemIdentifier& identifier, std::int64_t serial,
                          const ItemProperties& answer, std::uint64_t stillPending) {
  RemovedFiles removed;
  database_->write([&](WriteTransaction& tx) {
    ReplicaItem item = require(tx, identifier);
    if (answer.identifier != identifier) {
      // A listing may have reported the created item already: ours carries the local data.
      if (auto reported = rows::find(tx, answer.identifier)) eraseSubtree(tx, *reported, removed, *this);
      rows::renameIdentifier(tx, identifier, answer.identifier);
      item.properties.identifier = answer.identifier;
    }
    const ReplicaItem before = item;
    const ReplicaItem local = item;
    item.properties = answer;
    if (local.pending == PendingChange::remove) {
      // Removed here while the change was out: the removal goes next, on the
      // version answered, and the item stays where it was removed from.
      item.properties.filename = local.properties.filename;
      item.properties.parent = local.properties.parent;
      item.baseVersion = answer.version;
    } else if (item.changeSerial == serial && stillPending == 0) {
      endChange(tx, item);
      if (item.content == ContentState::dirty) item.content = ContentState::materialized;
    } else {
      // Newer local changes (or contents the extension did not take) are sent next.
      const bool newer = item.changeSerial != serial;
      item.pending = PendingChange::modify;
      item.pendingFields = newer ? (item.pendingFields | stillPending) : stillPending;
      item.baseVersion = answer.version;
      if (newer) {
        item.properties.filename = local.properties.filename;
        item.properties.parent = local.properties.parent;
      }
    }
    item.syncState = SyncState::synced;
    item.conflictingItem.reset();
    rows::markLocal(tx, item.row);
    rows::update(tx, std::move(item), before);
  });
  removeFiles(removed);
}

void Replica::acknowledgeRemoval(const fp::ItemIdentifier& identifier) {
  RemovedFiles removed;
  database_->write([&](WriteTransaction& tx) {
    const std::optional<ReplicaItem> item = rows::find(tx, identifier);
    if (!item) return;
    for (const ReplicaItem& gone : rows::subtree(tx, *item)) rows::forget(tx, gone.properties.identifier);
    eraseSubtree(tx, *item, removed, *this);
  });
  removeFiles(removed);
}

void Replica::revert(const fp::ItemIdentifier& identifier, const ItemProperties& properties) {
  SetAside removed(temporaryDirectory());
  database_->write([&](WriteTransaction& tx) {
    ReplicaItem item = require(tx, identifier);
    const ReplicaItem before = item;
    item.properties = properties;
    if (item.content == ContentState::dirty) {
      item.content = ContentState::dataless;
      removed.take(contentPath(item), item.row);
    }
    endChange(tx, item);
    item.syncState = SyncState::synced;
    rows::markLocal(tx, item.row);
    rows::update(tx, std::move(item), before);
  });
  removed.committed();
}

void Replica::requeue(const fp::ItemIdentifier& identifier) {
  database_->write([&](WriteTransaction& tx) {
    require(tx, identifier);
    tx.execute("UPDATE items SET change_order = ? WHERE identifier = ?", rows::nextCounter(tx, "change"),
               identifier.rawValue());
  });
}

void Replica::rebase(const fp::ItemIdentifier& identifier, const StoredVersion& version) {
  database_->write([&](WriteTransaction& tx) {
    ReplicaItem item = require(tx, identifier);
    const ReplicaItem before = item;
    item.baseVersion = version;
    item.properties.version = version;
    rows::markLocal(tx, item.row);
    rows::update(tx, std::move(item), before);
  });
}

bool Replica::recordAttempt(const fp::ItemIdentifier& identifier) {
  return database_->write([&](WriteTransaction& tx) {
    return tx.queryValue<std::int64_t>(
                 "UPDATE items SET attempts = attempts + 1 WHERE identifier = ? AND pending <> 0 RETURNING attempts",
                 identifier.rawValue())
        .has_value();
  });
}

bool Replica::setLocalName(const fp::ItemIdentifier& identifier, const std::string& name) {
  return database_->write([&](WriteTransaction& tx) {
    const std::optional<ReplicaItem> item = rows::find(tx, identifier);
    if (!item || checkedComponent(name) != name) return false;
    return rows::rename(tx, *item, name);
  });
}

void Replica::setSyncState(const fp::ItemIdentifier& identifier, SyncState state,
                           const std::optional<fp::ItemIdentifier>& conflictingItem) {
  database_->write([&](WriteTransaction& tx) {
    tx.execute("UPDATE items SET sync_state = ?, conflicting = ? WHERE identifier = ?",
               static_cast<std::int64_t>(state),
               conflictingItem ? std::optional<std::string>(conflictingItem->rawValue()) : std::nullopt,
               identifier.rawValue());
  });
}

}  // namespace vantrel::host
