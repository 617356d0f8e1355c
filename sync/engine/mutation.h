// Mutation: the journal entry of one metadata request of a workspace (folder
// creation, rename or move, trash, restore, permanent deletion), kept as JSON
// in the `mutation` table of "workspace.sqlite" under the request's intent key.
//
// The entry holds what makes a repetition of the request safe: the
// Idempotency-Key sent with it, the body as first built (a replay sends this
// body, never one rebuilt from the caller's arguments) and, once the service
// accepted the request, its outcome.
//
// JSON form (compact, keys in this order):
//   {"key": text, "body": {<case>: <payload>}, "result": Item?, "deleted": bool}
// where <case> is "folder" with {"_0": CreateFolder}, or "edit", "delete",
// "trash", "restore" with {"id": text, "_1": Edit or Delete}. "result" is left
// out when absent and read as absent when null. Reading ignores keys that are
// not listed here (at every level above the service records, which are read
// strictly); "key", "body", "deleted" and each payload key are required; a
// "body" must hold exactly one case key, else typeMismatch "Invalid number of
// keys found, expected one.".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sync/foundation/json_coding.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/schemas_mutations.h"
#include "sync/index/index.h"

namespace vantrel {

// The cases of a Mutation's body, each with the service operation that sends it.
struct FolderMutation {  // createFolder
  Components::Schemas::CreateFolder request{};
  friend bool operator==(const FolderMutation&, const FolderMutation&) = default;
};
struct EditMutation {  // editItem
  std::string id{};
  Components::Schemas::Edit request{};
  friend bool operator==(const EditMutation&, const EditMutation&) = default;
};
struct DeleteMutation {  // deleteItem
  std::string id{};
  Components::Schemas::Delete request{};
  friend bool operator==(const DeleteMutation&, const DeleteMutation&) = default;
};
struct TrashMutation {  // trashItem
  std::string id{};
  Components::Schemas::Delete request{};
  friend bool operator==(const TrashMutation&, const TrashMutation&) = default;
};
struct RestoreMutation {  // restoreItem
  std::string id{};
  Components::Schemas::Edit request{};
  friend bool operator==(const RestoreMutation&, const RestoreMutation&) = default;
};

struct Mutation {
  // The journal whose rows hold this entry type.
  static constexpr JournalTable kJournalTable = JournalTable::mutation;

  using Folder = FolderMutation;
  using Edit = EditMutation;
  using Delete = DeleteMutation;
  using Trash = TrashMutation;
  using Restore = RestoreMutation;
  using Body = std::variant<Folder, Edit, Delete, Trash, Restore>;

  std::string key{};  // the Idempotency-Key: a lower-case UUID made with the entry
  Body body{};
  std::optional<Components::Schemas::Item> result{};  // the service's item once accepted; never for a deletion
  bool deleted = false;  // a permanent deletion was accepted

  friend bool operator==(const Mutation&, const Mutation&) = default;
};

// The JSON key of the body's case: "folder", "edit", "delete", "trash" or "restore".
std::string_view caseName(const Mutation::Body& body) noexcept;

// The item id the body names; none for `folder`.
std::optional<std::string> itemID(const Mutation::Body& body);

}  // namespace vantrel

namespace vantrel::json {

template <>
struct JsonCoding<Mutation::Body> {
  static Mutation::Body decode(const Json& value, const Path& path);
  static OrderedJson encode(const Mutation::Body& body);
};

template <>
struct JsonCoding<Mutation> {
  static Mutation decode(const Json& value, const Path& path);
  static OrderedJson encode(const Mutation& mutation);
};

}  // namespace vantrel::json
