// ExtensionContext: one request (or one workspace enumerator) of a domain:
// the engine of the request's workspace and the facts about the domain's
// binding that held when the context was made.
//
// DomainContext::context() makes one per request; it never changes
// afterwards. requireActive() runs before and after every request: once the
// binding changed (sign-out, new sign-in, the workspace deselected, selected
// again, revoked or gone from the catalog) every check of the context fails,
// and the context is never repaired: the system's next request gets a new
// one. The engine's own API client re-checks the binding on every token
// fetch in the same way.
//
// Immutable; any thread may use it. It keeps its domain context alive.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/base/uuid.h"
#include "platform/fileprovider/item_identifier.h"
#include "sync/account/account_mount.h"
#include "sync/engine/workspace_sync.h"
#include "sync/foundation/schemas_items.h"

namespace vantrel {

class DomainContext;
class FinderItem;

class ExtensionContext {
 public:
  // What the context was made with; account, entry and revision are none in
  // a legacy single-workspace domain.
  struct Binding {
    std::optional<AccountMount> account{};
    std::optional<Components::Schemas::CatalogEntry> entry{};
    std::optional<Uuid> revision{};  // the workspace's Finder-selection revision; none without a stored choice
    bool writing = false;          // create, modify and delete write; the rest read
  };

  ExtensionContext(std::shared_ptr<DomainContext> owner, WorkspaceSync sync, Binding binding);

  DomainContext& owner() const noexcept { return *owner_; }
  const WorkspaceSync& sync() const noexcept { return sync_; }
  const std::optional<AccountMount>& account() const noexcept { return binding_.account; }
  const std::optional<Components::Schemas::CatalogEntry>& entry() const noexcept { return binding_.entry; }
  const std::optional<Uuid>& revision() const noexcept { return binding_.revision; }
  bool writing() const noexcept { return binding_.writing; }

  // Throws when the binding the context was made for no longer holds.
  // Account context: DomainBinding::verifyWorkspace with the context's
  // facts, nothing else (no revoked marker). Legacy context: no account
  // record may be stored (SyncError::signInRequired), the stored mount must
  // exist with the context workspace's role (SyncError::expiredAnchor), and
  // WorkspaceSync::requireActive (403 forbidden once revoked).
  void requireActive() const;

  // `model` of the context's workspace as the system sees it (FinderItem
  // with the context's account record and catalog entry).
  std::shared_ptr<const FinderItem> item(Components::Schemas::Item model) const;

  // The service item id that `identifier` names in the context's workspace.
  // Account context: AccountMount::itemID on the context's record (noSuchItem,
  // or 409 invalid_move "Cross-workspace move." for another workspace's
  // item). Legacy context: finderItemID.
  std::string itemID(const fp::ItemIdentifier& identifier) const;

 private:
  std::shared_ptr<DomainContext> owner_;
  WorkspaceSync sync_;
  Binding binding_;
  std::shared_ptr<const AccountMount> sharedAccount_;  // binding_.account, shared by the context's items
};

// The item id of `identifier` in the legacy single-workspace domain of
// `workspace` (the inverse of finderIdentifier): the workspace's root id for
// the root container, the lower-case text of an identifier that is a UUID,
// and fp::Error noSuchItem for anything else.
std::string finderItemID(const Components::Schemas::Workspace& workspace, const fp::ItemIdentifier& identifier);

}  // namespace vantrel
