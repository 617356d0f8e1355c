/*
 * Compares the records a domain was started with against what is stored now, and throws once they
 * disagree. The checks build on one another: the comparison of the stored records is the base,
 * currentAccount puts the sign-out test before it, and verifyWorkspace adds catalog membership,
 * selection and revision. No result is kept, so each check loads the records again.
 */
#include "VantrelFileProvider/domain_binding.h"

#include <utility>

#include "platform/fileprovider/error.h"
#include "sync/account/finder_workspace_selection.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

DomainBinding::DomainBinding(Settings settings, AccountServices services, std::optional<AccountMount> account,
                             std::optional<Mount> legacy)
    : settings_(std::move(settings)),
      services_(std::move(services)),
      account_(std::move(account)),
      legacy_(std::move(legacy)) {}

std::optional<AccountMount> DomainBinding::currentAccount() const {
  if (session().signOutPending()) throw SyncError::signInRequired();
  return storedAccount();
}

void DomainBinding::verify() const { storedAccount(); }

std::optional<AccountMount> DomainBinding::storedAccount() const {
  std::optional<AccountMount> stored = AccountMount::load(settings_);
  // Presence is compared first, so account_ is dereferenced only when both records exist.
  const bool sameSession =
      stored.has_value() == account_.has_value() && (!stored || stored->sessionID() == account_->sessionID());
  if (!sameSession) throw SyncError::signInRequired();
  if (stored) return stored;
  // Called only for its exceptions: without an account record, the binding holds only while the
  // legacy mount still matches.
  currentLegacyMount();
  return std::nullopt;
}

Mount DomainBinding::currentLegacyMount() const {
  if (!legacy_) throw SyncError::signInRequired();
  std::optional<Mount> stored = Mount::load(settings_);
  if (!stored || !legacy_->matchesLocation(stored)) throw SyncError::signInRequired();
  return std::move(*stored);
}

void DomainBinding::verifyWorkspace(const Components::Schemas::CatalogEntry& entry, const AccountMount& account,
                                    const std::optional<Uuid>& revision, bool writing) const {
  const std::optional<AccountMount> current = currentAccount();
  if (!current || current->sessionID() != account.sessionID()) throw SyncError::signInRequired();
  // Runs before the selection test, so a workspace gone from the catalog is reported as such and
  // not as deselected.
  current->requireMembership(entry);
  const FinderWorkspaceSelection selection = FinderWorkspaceSelection::load(settings_, *current);
  const std::string& id = entry.workspace.id;
  if (selection.includes(id) && selection.revision(id) == revision) return;
  if (writing) throw fp::Error(fp::Error::cannotSynchronize);
  throw SyncError::expiredAnchor();
}

}  // namespace vantrel
