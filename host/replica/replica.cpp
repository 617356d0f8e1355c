#include "host/replica/replica.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "host/replica/local_name.h"
#include "host/replica/replica_files.h"
#include "host/replica/replica_rows.h"
#include "platform/base/error.h"
#include "platform/database/migrator.h"
#include "platform/fileprovider/error.h"

namespace vantrel::host {
namespace {

using database::ReadTransaction;
using database::Statement;

constexpr int kMaxDepth = 4096;

const database::Migrator& migrator() {
  static const database::Migrator* instance =
      new database::Migrator({database::Migration{"host-replica-1", rows::createSchema},
                              database::Migration{"host-replica-2", rows::addLookupAndMarks},
                              database::Migration{"host-replica-3", rows::addDetachedIndex}});
  return *instance;
}

// Creates `folder` when missing and makes it private to the user.
void makePrivateFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  if (::chmod(folder.c_str(), 0700) != 0) throw POSIXError(errno, folder.string());
}

bool isHidden(const ReplicaItem& item) {
  return !item.attached || item.pending == PendingChange::remove;
}

}  // namespace

Replica::Replica(std::filesystem::path folder) : folder_(std::move(folder)) {
  makePrivateFolder(folder_);
  makePrivateFolder(folder_ / "contents");
  makePrivateFolder(temporaryDirectory());
  database::Configuration configuration;
  configuration.busyTimeout = std::chrono::seconds(5);
  // A first listing of a large folder writes every item, batch after batch.
  // Copying the log into the file (with its syncs) runs on the database's
  // checkpoint thread every 16 MiB of log, so those commits do not wait for
  // it. The page cache holds the items' indexes of a folder of some 100,000
  // items; a larger one would mostly keep table pages that the operating
  // system caches anyway, in a daemon that runs beside the extension's own
  // index for as long as the session lasts.
  configuration.writerSettings = "PRAGMA cache_size = -16384; PRAGMA journal_size_limit = 16777216";
  configuration.backgroundCheckpointPages = 4096;
  database_ = std::make_unique<database::Database>(folder_ / "replica.sqlite", configuration);
  migrator().migrate(*database_);
  // Tombstones only matter to reports asked for before them, and none is
  // in flight before the replica opens.
  database_->write([](database::WriteTransaction& tx) { tx.execute("DELETE FROM forgotten"); });
  settleSetAside();
}

void Replica::settleSetAside() {
  // Contents set aside by a transaction that a killed process never
  // committed go back to their row, which still names them; the rest (their
  // transaction committed) are removed.
  std::error_code error;
  RemovedFiles removed;
  for (const auto& entry : std::filesystem::directory_iterator(temporaryDirectory(), error)) {
    const std::optional<std::int64_t> row = setAsideRow(entry.path().filename().string());
    if (!row) continue;
    const std::optional<ReplicaItem> item = itemAtRow(*row);
    const std::filesystem::path contents = folder_ / "contents" / std::to_string(*row);
    if (item && item->content != ContentState::dataless && !std::filesystem::exists(contents) &&
        std::rename(entry.path().c_str(), contents.c_str()) == 0) {
      continue;
    }
    removed.push_back(entry.path());
  }
  removeFiles(removed);
}

Replica::~Replica() = default;

std::optional<ReplicaItem> Replica::item(const fp::ItemIdentifier& identifier) const {
  return database_->read([&](ReadTransaction& tx) { return rows::find(tx, identifier); });
}

std::optional<ReplicaItem> Replica::itemAtRow(std::int64_t row) const {
  return database_->read([&](ReadTransaction& tx) -> std::optional<ReplicaItem> {
    Statement statement = tx.query("SELECT " VANTREL_REPLICA_ITEM_COLUMNS " FROM items WHERE row = ?", row);
    if (!statement.step()) return std::nullopt;
    return rows::readItem(statement);
  });
}

std::vector<ReplicaItem> Replica::childrenIncludingHidden(const fp::ItemIdentifier& parent) const {
  return database_->read([&](ReadTransaction& tx) { return rows::childrenOf(tx, parent); });
}

std::vector<ReplicaItem> Replica::children(const fp::ItemIdentifier& parent) const {
  return database_->read([&](ReadTransaction& tx) { return rows::visibleChildrenOf(tx, parent); });
}

std::optional<std::vector<std::string>> Replica::visiblePath(
    const fp::ItemIdentifier& identifier) const {
  return database_->read([&](ReadTransaction& tx) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> reversed;
    fp::ItemIdentifier current = identifier;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      if (current == fp::ItemIdentifier::rootContainer()) {
        return std::vector<std::string>(reversed.rbegin(), reversed.rend());
      }
      const std::optional<ReplicaItem> item = rows::find(tx, current);
      if (!item || isHidden(*item)) return std::nullopt;
      reversed.push_back(item->localName);
      current = item->properties.parent;
    }
    return std::nullopt;
  });
}

namespace {

// The visible child of `parent` named `component`: by its bytes, else by its
// composed (NFC) form, so that a name spelled in either normal form finds
// the item whichever form its local name has.
std::optional<std::string> childNamed(ReadTransaction& tx, const fp::ItemIdentifier& parent,
                                      const std::string& component) {
  auto child = tx.queryValue<std::string>(
      "SELECT identifier FROM items WHERE parent = ? AND local_name = ? AND attached = 1 AND pending <> 3",
      parent.rawValue(), component);
  if (child) return child;
  const std::optional<std::string> composed = composedForm(component);
  if (!composed) return std::nullopt;
  if (*composed != component) {
    child = tx.queryValue<std::string>(
        "SELECT identifier FROM items WHERE parent = ? AND local_name = ? AND attached = 1 AND pending <> 3",
        parent.rawValue(), *composed);
    if (child) return child;
  }
  // "+local_name": ordered after the lookup, so that the (parent,
  // composed_name) index finds the few candidates; ordering by the
  // (parent, local_name) index instead walks every child of the folder.
  return tx.queryValue<std::string>(
      "SELECT identifier FROM items WHERE parent = ? AND composed_name = ? AND attached = 1 AND pending <> 3"
      " ORDER BY +local_name LIMIT 1",
      parent.rawValue(), *composed);
}

std::optional<fp::ItemIdentifier> resolveIn(ReadTransaction& tx, const std::vector<std::string>& components,
                                            const fp::ItemIdentifier& from) {
  fp::ItemIdentifier current = from;
  for (const std::string& component : components) {
    auto child = childNamed(tx, current, component);
    if (!child) return std::nullopt;
    current = fp::ItemIdentifier(std::move(*child));
  }
  return current;
}

}  // namespace

std::optional<fp::ItemIdentifier> Replica::resolve(const std::vector<std::string>& components,
                                                  const fp::ItemIdentifier& from) const {
  return database_->read([&](ReadTransaction& tx) { return resolveIn(tx, components, from); });
}

std::optional<ReplicaItem> Replica::itemAt(const std::vector<std::string>& components,
                                           const fp::ItemIdentifier& from) const {
  return database_->read([&](ReadTransaction& tx) -> std::optional<ReplicaItem> {
    const std::optional<fp::ItemIdentifier> found = resolveIn(tx, components, from);
    return found ? rows::find(tx, *found) : std::nullopt;
  });
}

bool Replica::hasPendingBelow(const fp::ItemIdentifier& identifier) const { return !pendingBelow(identifier).empty(); }

std::vector<ReplicaItem> Replica::pendingBelow(const fp::ItemIdentifier& identifier) const {
  return database_->read([&](ReadTransaction& tx) {
    std::vector<ReplicaItem> items;
    if (rows::isTreeRoot(identifier)) {
      for (const ReplicaItem& child : rows::childrenOf(tx, identifier)) {
        for (ReplicaItem& below : rows::subtree(tx, child)) items.push_back(std::move(below));
      }
    } else if (auto top = rows::find(tx, identifier)) {
      items = rows::subtree(tx, *top);
    }
    std::erase_if(items, [](const ReplicaItem& item) { return item.pending == PendingChange::none && !item.fetchWanted; });
    return items;
  });
}

std::vector<ReplicaItem> Replica::materializedItems() const {
  return database_->read([&](ReadTransaction& tx) {
    return rows::readItems(tx.query(
        "SELECT " VANTREL_REPLICA_ITEM_COLUMNS " FROM items WHERE content <> 0 ORDER BY row"));
  });
}

std::vector<ReplicaItem> Replica::pendingChanges() const {
  return database_->read([&](ReadTransaction& tx) {
    return rows::readItems(tx.query("SELECT " VANTREL_REPLICA_ITEM_COLUMNS
                                    " FROM items WHERE pending <> 0 ORDER BY change_order"));
  });
}

std::vector<ReplicaItem> Replica::wantedFetches() const {
  return database_->read([&](ReadTransaction& tx) {
    return rows::readItems(tx.query(
        "SELECT " VANTREL_REPLICA_ITEM_COLUMNS " FROM items WHERE fetch_wanted = 1 ORDER BY row"));
  });
}

std::vector<ReplicaItem> Replica::detachedItems() const {
  return database_->read([&](ReadTransaction& tx) {
    return rows::readItems(tx.query(
        "SELECT " VANTREL_REPLICA_ITEM_COLUMNS " FROM items WHERE attached = 0 ORDER BY row"));
  });
}

std::filesystem::path Replica::contentPath(const ReplicaItem& item) const {
  return folder_ / "contents" / std::to_string(item.row);
}

std::filesystem::path Replica::temporaryDirectory() const { return folder_ / "tmp"; }

ContainerState Replica::container(const fp::ItemIdentifier& container) const {
  return database_->read([&](ReadTransaction& tx) {
    ContainerState state;
    Statement statement = tx.query("SELECT anchor, listed FROM containers WHERE identifier = ?",
                                   container.rawValue());
    if (statement.step()) {
      state.anchor = statement.column<std::optional<Bytes>>(0);
      state.listed = statement.column<std::int64_t>(1) != 0;
    }
    return state;
  });
}

void Replica::resetContainer(const fp::ItemIdentifier& container) {
  database_->write([&](database::WriteTransaction& tx) {
    tx.execute("DELETE FROM containers WHERE identifier = ?", container.rawValue());
  });
}

}  // namespace vantrel::host
