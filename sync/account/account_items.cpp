// The account record's item identifiers, workspace resolution and folders.
#include <utility>

#include "platform/base/uuid.h"
#include "platform/fileprovider/error.h"
#include "sync/account/account_mount.h"
#include "sync/foundation/identifiers.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using Components::Schemas::CatalogEntry;
using Components::Schemas::Workspace;

constexpr std::string_view kRootPrefix = "workspace-";

[[noreturn]] void throwNoSuchItem() { throw fp::Error(fp::Error::noSuchItem); }

// The first entry of `catalog` whose workspace id is `workspaceID`.
const CatalogEntry* findEntry(const Components::Schemas::WorkspaceCatalog& catalog, std::string_view workspaceID) {
  for (const CatalogEntry& entry : catalog.workspaces) {
    if (entry.workspace.id == workspaceID) return &entry;
  }
  return nullptr;
}

// True only for text equal to the wire form of the UUID it parses to; any other spelling of the
// same UUID is refused.
bool isWireUuid(std::string_view text) {
  const auto uuid = Uuid::parse(text);
  return uuid && uuid->wire() == text;
}

}  // namespace

fp::ItemIdentifier AccountMount::identifier(const Workspace& workspace, std::string_view item) const {
  if (item == workspace.rootId) return fp::ItemIdentifier(std::string(kRootPrefix) + workspace.id);
  if (legacyWorkspaceID_ == workspace.id) return fp::ItemIdentifier(std::string(item));
  return fp::ItemIdentifier(workspace.id + ":" + std::string(item));
}

AccountMount::ResolvedItem AccountMount::resolve(const fp::ItemIdentifier& identifier) const {
  const std::string_view text = identifier.rawValue();
  std::string_view workspaceID;
  std::optional<std::string_view> item;
  if (text.starts_with(kRootPrefix)) {
    workspaceID = text.substr(kRootPrefix.size());
  } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    workspaceID = text.substr(0, colon);
    item = text.substr(colon + 1);
  } else if (legacyWorkspaceID_) {
    workspaceID = *legacyWorkspaceID_;
    item = text;
  } else {
    throwNoSuchItem();
  }
  const CatalogEntry* entry = findEntry(catalog_, workspaceID);
  if (!entry) throwNoSuchItem();
  // Only the prefixed form leaves item unset; it stands for the root.
  std::string itemID(item.value_or(entry->workspace.rootId));
  // Rebuilding the identifier admits one spelling per item: "W:R", with R the root's id, splits
  // cleanly but rebuilds to "workspace-W", so it is refused.
  if (!isWireUuid(itemID) || this->identifier(entry->workspace, itemID) != identifier) throwNoSuchItem();
  return ResolvedItem{*entry, std::move(itemID)};
}

// An identifier that does not resolve fails with noSuchItem; the 409 is for one that resolves to
// another workspace of the catalog.
std::string AccountMount::itemID(const fp::ItemIdentifier& identifier, const Workspace& workspace) const {
  ResolvedItem resolved = resolve(identifier);
  if (resolved.entry.workspace.id != workspace.id) {
    throw SyncError::api(409, SyncError::ServiceCode::invalid_move, "Cross-workspace move.");
  }
  return std::move(resolved.itemID);
}

// An entry obtained earlier may be stale: its workspace has left the catalog (noSuchItem) or is
// there under another generation, higher or lower (expiredAnchor).
void AccountMount::requireMembership(const CatalogEntry& entry) const {
  const CatalogEntry* stored = findEntry(catalog_, entry.workspace.id);
  if (!stored) throwNoSuchItem();
  if (stored->generation != entry.generation) throw SyncError::expiredAnchor();
}

// The last folder name is derived from the server and the user id together, so it does not depend
// on any workspace.
std::filesystem::path AccountMount::directory(const Settings& settings) const {
  return settings.directory() / "Accounts" / stableIntent({server_.text(), catalog_.userId});
}

Mount AccountMount::workspaceMount(const Workspace& workspace) const {
  return Mount(catalog_.userId, workspace, server_);
}

}  // namespace vantrel
