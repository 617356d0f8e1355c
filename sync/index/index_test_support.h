// Fixtures for tests over a real workspace index in a temporary folder: item
// and change builders, and a fixture that installs snapshots, applies change
// pages and peeks at the tables.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/database/test_support.h"
#include "sync/foundation/sync_error.h"
#include "sync/index/index.h"

namespace vantrel::testing {

using Components::Schemas::ChangePage;
using Components::Schemas::Item;
using Components::Schemas::Removal;
using Components::Schemas::Upsert;
using Change = ChangePage::changesPayloadPayload;

inline Item folder(std::string id, std::optional<std::string> parent, std::int64_t version = 1) {
  return Item{.id = id,
              .parentId = std::move(parent),
              .name = "name-" + id,
              .kind = Item::kindPayload::folder,
              .metadataVersion = version};
}

// The root folder, the parent of the items the tests build.
inline const Item kRootFolder = folder("root", std::nullopt);

inline Item file(std::string id, std::optional<std::string> parent, std::int64_t version = 1) {
  Item item = folder(std::move(id), std::move(parent), version);
  item.kind = Item::kindPayload::file;
  item.size = 3;
  return item;
}

// `item` inside the trashed subtree whose root is `root` (itself when equal).
inline Item trashedUnder(Item item, std::string root) {
  item.trashRootId = std::move(root);
  return item;
}

inline Item restoredAt(Item item, std::int64_t version) {
  item.restoredAtVersion = version;
  return item;
}

inline Change upsert(Item item, std::optional<std::string> oldParent = std::nullopt) {
  return Upsert{.item = std::move(item), .oldParentId = std::move(oldParent)};
}

// Gone for good when `trashed` is absent, else moved to the trash.
inline Change removal(std::string id, std::string oldParent, std::optional<Item> trashed = std::nullopt) {
  return Removal{
      .itemId = std::move(id), .oldParentId = std::move(oldParent), .trashedItem = std::move(trashed)};
}

// Matches a callable that throws the SyncError of case `kind`.
inline auto throwsSyncError(SyncError::Case kind) {
  return ::testing::Throws<SyncError>(::testing::Property(&SyncError::kind, ::testing::Eq(kind)));
}

inline std::vector<std::string> idsOf(const std::vector<Item>& items) {
  std::vector<std::string> ids;
  for (const Item& item : items) ids.push_back(item.id);
  return ids;
}

class IndexFixture : public ::testing::Test {
 protected:
  IndexFixture() : index_(std::make_unique<Index>(directory_.path())) {}

  Index& index() { return *index_; }
  const std::filesystem::path& directory() const { return directory_.path(); }

  // Stages `items` as one snapshot page and installs it; returns the new anchor.
  Anchor install(const std::vector<Item>& items, const std::string& cursor = "watermark") {
    index().database().write([&](database::WriteTransaction& tx) {
      index().clearBootstrap(tx);
      index().insertBootstrap(items, cursor, tx);
    });
    return current().anchor;
  }

  // Applies one page on the stored anchor; returns the new state.
  IndexState apply(std::vector<Change> changes, const std::string& cursor = "cursor") {
    const Anchor from = current().anchor;
    return index().database().write([&](database::WriteTransaction& tx) {
      return index().apply(ChangePage{.changes = std::move(changes), .cursor = cursor}, from, tx);
    });
  }

  IndexState current() {
    const auto state =
        index().database().read([&](database::ReadTransaction& tx) { return index().state(tx); });
    if (!state) ADD_FAILURE() << "the index has no state row";
    return state.value_or(IndexState{});
  }

  // The barrier row of `id`: absent without a row, nullopt inside for NULL.
  std::optional<std::optional<std::int64_t>> barrier(const std::string& id) {
    return index().database().read([&](database::ReadTransaction& tx) {
      database::Statement row = tx.query("SELECT trashedVersion FROM removal_barrier WHERE id = ?", id);
      std::optional<std::optional<std::int64_t>> value;
      if (row.step()) value = row.column<std::optional<std::int64_t>>(0);
      return value;
    });
  }

  std::int64_t count(database::Sql sql) {
    return index().database().read(
        [&](database::ReadTransaction& tx) { return tx.queryValue<std::int64_t>(sql).value_or(-1); });
  }

  std::optional<Item> currentItem(const std::string& id) {
    return index().database().read(
        [&](database::ReadTransaction& tx) { return index().currentItem(id, tx); });
  }

 private:
  database::testing::TempDir directory_;
  std::unique_ptr<Index> index_;
};

}  // namespace vantrel::testing
