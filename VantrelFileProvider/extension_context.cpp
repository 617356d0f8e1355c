/*
 * Ties one request to the binding facts it began with. A caller runs requireActive() around its
 * work, translates system identifiers with itemID() and wraps service models with item(). Each of
 * these has an account path and a legacy path, and the facts in binding_ decide which is taken.
 */
#include "VantrelFileProvider/extension_context.h"

#include <utility>

#include "VantrelFileProvider/domain_context.h"
#include "VantrelFileProvider/finder_item.h"
#include "platform/fileprovider/error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

// sharedAccount_ is built from binding_, not from the moved-from parameter, so binding_ must stay
// declared before it in the class.
ExtensionContext::ExtensionContext(std::shared_ptr<DomainContext> owner, WorkspaceSync sync, Binding binding)
    : owner_(std::move(owner)),
      sync_(std::move(sync)),
      binding_(std::move(binding)),
      sharedAccount_(binding_.account ? std::make_shared<const AccountMount>(*binding_.account) : nullptr) {}

std::shared_ptr<const FinderItem> ExtensionContext::item(Components::Schemas::Item model) const {
  return std::make_shared<FinderItem>(std::move(model), sync_.mount().workspace, sharedAccount_, binding_.entry);
}

void ExtensionContext::requireActive() const {
  const DomainBinding& domain = owner_->binding();
  // Needs both facts; with either one none, the legacy checks below run instead.
  if (binding_.account && binding_.entry) {
    domain.verifyWorkspace(*binding_.entry, *binding_.account, binding_.revision, binding_.writing);
    return;
  }
  if (domain.currentAccount()) throw SyncError::signInRequired();
  const std::optional<Mount> stored = Mount::load(domain.settings());
  // Only the role is compared, so a stored mount with the same role passes.
  if (!stored || stored->workspace.role != sync_.mount().workspace.role) throw SyncError::expiredAnchor();
  sync_.requireActive();
}

std::string ExtensionContext::itemID(const fp::ItemIdentifier& identifier) const {
  if (binding_.account) return binding_.account->itemID(identifier, sync_.mount().workspace);
  return finderItemID(sync_.mount().workspace, identifier);
}

std::string finderItemID(const Components::Schemas::Workspace& workspace, const fp::ItemIdentifier& identifier) {
  // Tested before parsing, because the root container stands for the workspace's own rootId.
  if (identifier == fp::ItemIdentifier::rootContainer()) return workspace.rootId;
  const std::optional<Uuid> uuid = Uuid::parse(identifier.rawValue());
  if (!uuid) throw fp::Error(fp::Error::noSuchItem);
  return uuid->wire();
}

}  // namespace vantrel
