// Fixtures for the Finder tests: catalog entries, an account in a temporary
// container, workspace indexes in temporary folders, and a stand-in for the
// extension's continuation record.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/uuid.h"
#include "platform/database/test_support.h"
#include "sync/index/finder_position.h"
#include "sync/index/finder_projection.h"
#include "sync/index/finder_update.h"
#include "sync/index/index_test_support.h"

namespace vantrel::testing {

using Components::Schemas::CatalogEntry;
using Components::Schemas::Workspace;

inline constexpr const char* kSession = "5b1f3c2a-9d4e-4f60-8a7b-1c2d3e4f5a6b";
// A workspace's contents at generation 6a0c31a8-..., sequence 4.
inline const Anchor kAnchor{"6a0c31a8-6d0e-4b55-9a9e-5f6c7b8d9e0f", 4};

inline Uuid uuid(const char* text) { return *Uuid::parse(text); }

// The catalog entry of workspace `id`, whose root item is "root-<id>".
inline CatalogEntry entry(const std::string& id, const std::string& generation = "g1",
                          const std::string& name = "Design") {
  return {.workspace = {id, name, "root-" + id, Workspace::rolePayload::editor},
          .slug = "slug-" + id,
          .generation = generation};
}

inline FinderPosition position(const fp::ItemIdentifier& container, std::vector<CatalogEntry> entries,
                               std::map<std::string, Anchor> contents = {},
                               std::map<std::string, Uuid> revisions = {}, const char* session = kSession) {
  return FinderPosition(uuid(session), container, std::move(entries), std::move(contents), std::move(revisions));
}

// An account's folder, not yet made, two levels down in a temporary folder.
class AccountFolder {
 public:
  std::filesystem::path folder() const { return container_.path() / "Accounts" / "account"; }

 private:
  database::testing::TempDir container_;
};

// One workspace's index in a folder of its own.
class WorkspaceIndex {
 public:
  WorkspaceIndex() : index_(std::make_shared<Index>(folder_.path())) {}

  const std::shared_ptr<Index>& index() const { return index_; }

  Anchor install(const std::vector<Item>& items) {
    index_->database().write([&](database::WriteTransaction& tx) {
      index_->clearBootstrap(tx);
      index_->insertBootstrap(items, std::string("watermark"), tx);
    });
    return current();
  }

  Anchor apply(std::vector<Change> changes) {
    const Anchor from = current();
    return index_->database()
        .write([&](database::WriteTransaction& tx) {
          return index_->apply(ChangePage{.changes = std::move(changes), .cursor = "cursor"}, from, tx);
        })
        .anchor;
  }

  Anchor current() {
    return index_->database().read([&](database::ReadTransaction& tx) { return index_->state(tx); }).value().anchor;
  }

 private:
  database::testing::TempDir folder_;
  std::shared_ptr<Index> index_;
};

// The extension's continuation record: the tokens of both positions (Base64
// in JSON, as data values are written) and the projection cursor.
struct ContinuationRecord {
  Bytes previous;
  Bytes target;
  FinderProjection::Cursor cursor;
};

inline std::string base64(const Bytes& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  return text;
}

inline Bytes unbase64(const std::string& text) {
  Bytes bytes(3 * text.size() / 4);
  const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  bytes.resize(static_cast<std::size_t>(length) - std::count(text.begin(), text.end(), '='));
  return bytes;
}

}  // namespace vantrel::testing

namespace vantrel {

// How a failing comparison of updates shows them.
inline void PrintTo(const FinderUpdate& update, std::ostream* out) {
  const auto& value = update.value();
  if (const auto* folder = std::get_if<FinderUpdate::Folder>(&value)) {
    *out << "folder(" << folder->entry.workspace.id << ")";
  } else if (const auto* item = std::get_if<FinderUpdate::Item>(&value)) {
    *out << "item(" << item->entry.workspace.id << ", " << item->item.id << ")";
  } else if (const auto* removal = std::get_if<FinderUpdate::Removal>(&value)) {
    *out << "removal(" << removal->entry.workspace.id << ", " << removal->itemID << ")";
  } else {
    *out << "accountRoot";
  }
}

}  // namespace vantrel

namespace vantrel::json {

template <>
struct JsonCoding<testing::ContinuationRecord> {
  static testing::ContinuationRecord decode(const Json& value, const Path& path) {
    requireObject(value, path);
    const auto text = [&](const char* key) {
      const Json* found = member(value, key);
      if (found == nullptr) throwKeyNotFound(path, key);
      return testing::unbase64(std::string(decodeText(*found, path.key(key))));
    };
    const Json* cursor = member(value, "cursor");
    if (cursor == nullptr) throwKeyNotFound(path, "cursor");
    return {text("previous"), text("target"), decodeValue<FinderProjection::Cursor>(*cursor, path.key("cursor"))};
  }
  static OrderedJson encode(const testing::ContinuationRecord& record) {
    return {{"previous", testing::base64(record.previous)},
            {"target", testing::base64(record.target)},
            {"cursor", encodeValue(record.cursor)}};
  }
};

}  // namespace vantrel::json
