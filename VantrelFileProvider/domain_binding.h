// DomainBinding: which account (or legacy single-workspace location) one
// File Provider domain was started for, and the checks that it still is.
//
// The application may sign out, sign in as someone else, or switch a
// workspace's Finder sync off while the extension runs. Every request, token
// fetch and enumeration therefore re-reads the shared records from disk and
// compares them with what the domain (or the request) was started with, so
// that the first check after such a change stops all work of the old
// binding:
//   signInRequired   the stored account record or legacy mount is no longer
//                    this domain's (signed out, signed in again, another
//                    account);
//   expiredAnchor    (reading) / cannotSynchronize (writing): the workspace's
//                    Finder selection changed since the context was made;
//   noSuchItem       the catalog no longer holds the workspace.
//
// An immutable value holding copies of the start-up records; copies are
// cheap enough to capture in token sources, so nothing that checks a binding
// needs the domain context itself. The checks read files without a lock and
// may run on any thread at once.
#pragma once

#include <optional>

#include "platform/base/uuid.h"
#include "sync/account/account_mount.h"
#include "sync/account/account_services.h"
#include "sync/account/mount.h"
#include "sync/account/session.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/settings.h"

namespace vantrel {

class DomainBinding {
 public:
  // `account` and `legacy` are the records as read at the domain's start-up.
  DomainBinding(Settings settings, AccountServices services, std::optional<AccountMount> account,
                std::optional<Mount> legacy);

  const Settings& settings() const noexcept { return settings_; }
  const AccountServices& services() const noexcept { return services_; }
  const std::optional<AccountMount>& account() const noexcept { return account_; }
  const std::optional<Mount>& legacy() const noexcept { return legacy_; }

  // The sign-in session of the configuration (reads nothing).
  Session session() const { return Session(settings_, services_); }

  // The account record as stored now; none in a legacy domain. Throws
  // SyncError::signInRequired while a sign-out is pending, when the stored
  // record's sessionID is not the start-up one (a missing record equals only
  // a missing one), and, without an account record, unless the stored legacy
  // mount is the start-up one's location. Throws the loaders' errors.
  std::optional<AccountMount> currentAccount() const;

  // The check of every token fetch of the domain's API client: currentAccount
  // without the sign-out test (the session makes that one itself). Any change
  // of the stored account record but its sessionID passes.
  void verify() const;

  // The check of an account-domain context made for `entry` of `account`
  // with selection revision `revision`: the same sign-in (else
  // signInRequired), the workspace still in the catalog with the same
  // generation (noSuchItem, expiredAnchor), and still selected with the same
  // revision (none equals none); otherwise fp::Error cannotSynchronize for a
  // writing context and SyncError::expiredAnchor for a reading one.
  void verifyWorkspace(const Components::Schemas::CatalogEntry& entry, const AccountMount& account,
                       const std::optional<Uuid>& revision, bool writing) const;

  // The stored legacy mount when it is the start-up one's location; throws
  // SyncError::signInRequired otherwise, and the loader's errors.
  Mount currentLegacyMount() const;

 private:
  // currentAccount after the sign-out test.
  std::optional<AccountMount> storedAccount() const;

  Settings settings_;
  AccountServices services_;
  std::optional<AccountMount> account_;  // at start-up; none in a legacy domain
  std::optional<Mount> legacy_;          // at start-up; may exist beside an account record
};

}  // namespace vantrel
