// The bodies of the item changes (create a folder, rename or move, trash,
// restore, delete for good) and the receipt of a permanent deletion.
//
// The sync engine also keeps CreateFolder, Edit and Delete values in its
// mutation journal in this same JSON form, so a journal entry is read back as
// strictly as a reply: a stray key makes it unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "sync/foundation/json_coding.h"

namespace vantrel::Components::Schemas {

// The body of createFolder.
struct CreateFolder {
  std::string itemId{};  // chosen by the caller
  std::string parentId{};
  std::string name{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("itemId", &CreateFolder::itemId),
                      json::field("parentId", &CreateFolder::parentId),
                      json::field("name", &CreateFolder::name)};
  }
};

// The body of editItem (rename or move) and of restoreItem (restore from the
// trash, optionally to a new parent and name). An absent field does not change.
struct Edit {
  std::int64_t baseMetadataVersion = 0;  // the item's metadataVersion the change is based on
  std::optional<std::string> parentId{};
  std::optional<std::string> name{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("baseMetadataVersion", &Edit::baseMetadataVersion),
                      json::field("parentId", &Edit::parentId), json::field("name", &Edit::name)};
  }
};

// The body of trashItem.
struct Delete {
  std::int64_t baseMetadataVersion = 0;
  std::optional<std::string> baseContentVersionId{};  // absent when the caller has none

  static constexpr auto codingKeys() {
    return std::tuple{json::field("baseMetadataVersion", &Delete::baseMetadataVersion),
                      json::field("baseContentVersionId", &Delete::baseContentVersionId)};
  }
};

// The body of deleteItem. `recursive` false and absent are different values
// and are written differently; the sync engine never sets it.
struct PermanentDelete {
  std::int64_t baseMetadataVersion = 0;
  std::optional<std::string> baseContentVersionId{};
  std::optional<bool> recursive{};  // delete a folder with what it contains

  static constexpr auto codingKeys() {
    return std::tuple{json::field("baseMetadataVersion", &PermanentDelete::baseMetadataVersion),
                      json::field("baseContentVersionId", &PermanentDelete::baseContentVersionId),
                      json::field("recursive", &PermanentDelete::recursive)};
  }
};

// The 200 reply of deleteItem.
struct Receipt {
  std::string itemId{};  // the deleted item

  static constexpr auto codingKeys() { return std::tuple{json::field("itemId", &Receipt::itemId)}; }
};

}  // namespace vantrel::Components::Schemas
