// What the service says about items and about the workspaces of an account.
//
// Plain values, also stored by the system in this same JSON form (account
// record, index, journals), so a stored record is read back as strictly as a
// reply. No field is validated against another: a folder with a size is a
// valid Item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sync/foundation/json_coding.h"

namespace vantrel::Components::Schemas {

// One file or folder of a workspace.
struct Item {
  enum class kindPayload { folder, file };

  std::string id{};
  std::optional<std::string> parentId{};  // absent for a workspace's root
  std::string name{};
  kindPayload kind{};
  std::int64_t metadataVersion = 0;
  std::optional<bool> publicLinkBlocked{};  // absent and false are different values
  std::optional<std::string> trashRootId{};
  std::optional<std::int64_t> restoredAtVersion{};
  std::optional<std::string> contentVersionId{};
  std::optional<std::int64_t> size{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("id", &Item::id),
                      json::field("parentId", &Item::parentId),
                      json::field("name", &Item::name),
                      json::field("kind", &Item::kind),
                      json::field("metadataVersion", &Item::metadataVersion),
                      json::field("publicLinkBlocked", &Item::publicLinkBlocked),
                      json::field("trashRootId", &Item::trashRootId),
                      json::field("restoredAtVersion", &Item::restoredAtVersion),
                      json::field("contentVersionId", &Item::contentVersionId),
                      json::field("size", &Item::size)};
  }
};

constexpr json::TextEnumCases<2> textEnumCases(Item::kindPayload) {
  return {"Components.Schemas.Item.kindPayload", {"folder", "file"}};
}

// One workspace as the account sees it.
struct Workspace {
  enum class rolePayload { reader, editor };

  std::string id{};
  std::string name{};
  std::string rootId{};
  rolePayload role{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("id", &Workspace::id), json::field("name", &Workspace::name),
                      json::field("rootId", &Workspace::rootId), json::field("role", &Workspace::role)};
  }
};

constexpr json::TextEnumCases<2> textEnumCases(Workspace::rolePayload) {
  return {"Components.Schemas.Workspace.rolePayload", {"reader", "editor"}};
}

// A workspace in the account's catalog.
struct CatalogEntry {
  Workspace workspace{};
  std::string slug{};
  std::string generation{};  // opaque; only compared for equality
  std::optional<std::string> avatarRevision{};
  std::optional<Item> rootMetadata{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("workspace", &CatalogEntry::workspace),
                      json::field("slug", &CatalogEntry::slug),
                      json::field("generation", &CatalogEntry::generation),
                      json::field("avatarRevision", &CatalogEntry::avatarRevision),
                      json::field("rootMetadata", &CatalogEntry::rootMetadata)};
  }
};

// The account's whole catalog; entries keep the service's order, which
// equality respects.
struct WorkspaceCatalog {
  std::string userId{};
  std::vector<CatalogEntry> workspaces{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("userId", &WorkspaceCatalog::userId),
                      json::field("workspaces", &WorkspaceCatalog::workspaces)};
  }
};

// Who the signed-in user is and which workspaces the user holds.
struct Identity {
  std::string userId{};
  std::vector<Workspace> workspaces{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("userId", &Identity::userId), json::field("workspaces", &Identity::workspaces)};
  }
};

}  // namespace vantrel::Components::Schemas
