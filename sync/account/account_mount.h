// AccountMount: the account record that binds this computer's one File
// Provider location to one signed-in account at one API server, with that
// account's workspace catalog as last fetched.
//
// It lives in "account-mount.json" in the configuration folder, shared by the
// application and the extension. The application makes one at sign-in
// (optionally adopting a legacy single-workspace location), checks the domains
// that already exist, installs it and registers its domain; the extension
// loads it, derives its domain and re-reads it to notice a change. The record
// also maps the domain's item identifiers to workspaces and items.
//
// `sessionID` is the identity of one sign-in: every writer of a record both
// programs share first reloads the stored account record and requires the
// same sessionID, so a process that still holds an older record fails with
// SyncError::signInRequired instead of overwriting the current account.
//
// An immutable value once built; each holder has its own copy, safe to share
// between threads.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/url.h"
#include "platform/base/uuid.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/item_identifier.h"
#include "sync/account/mount.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/settings.h"

namespace vantrel {

// Prefix of every account domain identifier, whatever the mode.
inline constexpr std::string_view kAccountDomainPrefix = "vantrel-account-";

class AccountMount {
 public:
  // A catalog entry and one item id of its workspace (the workspace's root id
  // for the workspace root).
  struct ResolvedItem {
    Components::Schemas::CatalogEntry entry;
    std::string itemID;
  };

  // A new record for `catalog` at `settings.server()` with a fresh random
  // sessionID, adopting the legacy location `adopting` when one is given.
  // Throws SyncError::configuration "The Finder location belongs to another
  // account or environment." when the catalog's userId is not a UUID (either
  // case), or the adopted record's server is not `settings.server()` or its
  // accountID is not exactly the userId (case-sensitive).
  AccountMount(const Settings& settings, Components::Schemas::WorkspaceCatalog catalog,
               const std::optional<Mount>& adopting);

  const Url& server() const noexcept { return server_; }
  const Uuid& sessionID() const noexcept { return sessionID_; }
  // The workspace id of the adopted legacy location; none when nothing was adopted.
  const std::optional<std::string>& legacyWorkspaceID() const noexcept { return legacyWorkspaceID_; }
  // The account's user id and its entries in the service's order.
  const Components::Schemas::WorkspaceCatalog& catalog() const noexcept { return catalog_; }

  // ---- The record and its domain -------------------------------------------

  // The File Provider domain, shown as "Vantrel". With an adopted workspace it
  // is the legacy location's own domain (legacyDomainIdentifier), so the
  // system's items carry over; otherwise "vantrel-account-" + stableIntent of
  // [mode, server text, userId], the same for every sign-in of the account.
  fp::Domain domain(Settings::Mode mode) const;

  // Refuses to go on when the system already has a domain this record does
  // not own. Among `existingIdentifiers`, in order, only legacy identifiers of
  // `mode` and account identifiers of any mode matter; the first that matters
  // and is not this record's own identifier throws SyncError::configuration
  // "An existing Finder location has no matching account record. Its
  // registration and queued files have been preserved for recovery.". Only a
  // record that adopted a legacy location has an own identifier (that
  // location's), so one that adopted nothing accepts no existing location.
  // Removes nothing.
  void checkAdoption(const std::vector<std::string>& existingIdentifiers, Settings::Mode mode) const;

  // Reads "account-mount.json": none when the file does not exist. Throws the
  // read error (POSIXError), the DecodingError of a file that is not a record
  // ("server", "sessionID" and "catalog" required, "legacyWorkspaceID"
  // optional or null, other top-level keys ignored), and
  // SyncError::configuration "Finder API environment changed." when the
  // stored server is not `settings.server()`. Takes no lock.
  static std::optional<AccountMount> load(const Settings& settings);

  // Stores this record under "catalog.lock", unless the stored record belongs
  // to another sign-in (another sessionID): then throws
  // SyncError::signInRequired and leaves the file alone. Throws load's errors,
  // the lock's (CancellationError, POSIXError) and the write's. Writes even
  // when the same record is stored already.
  void install(const Settings& settings, std::stop_token stop) const;

  // Reloads the stored record and requires this record's sessionID in it;
  // returns the stored record (whose catalog may be newer). Throws
  // SyncError::signInRequired when none is stored or it has another
  // sessionID, and load's errors. Takes no lock: writers call it while holding
  // "catalog.lock".
  AccountMount reloadSession(const Settings& settings) const;

  // ---- Item identifiers and workspaces -------------------------------------

  // The identifier of item `item` of `workspace` in this record's domain, the
  // first rule that applies: the workspace's root gives "workspace-" + the
  // workspace id; any other item of the adopted legacy workspace gives the
  // bare item id; any other item gives workspace id + ":" + item id. No checks.
  fp::ItemIdentifier identifier(const Components::Schemas::Workspace& workspace, std::string_view item) const;

  // The inverse of identifier: accepts only the one identifier an item has,
  // with item ids in lower-case UUID form, of a workspace in this record's
  // catalog (the first entry with that workspace id). Every refusal throws
  // fp::Error noSuchItem with empty user info.
  ResolvedItem resolve(const fp::ItemIdentifier& identifier) const;

  // resolve's item id, required to lie in `workspace` (where an item moves
  // to a parent). Throws resolve's errors, and SyncError::api 409
  // invalid_move "Cross-workspace move." for an item of another workspace.
  std::string itemID(const fp::ItemIdentifier& identifier, const Components::Schemas::Workspace& workspace) const;

  // Requires `entry`'s workspace in this record's catalog (the first entry
  // with its id) with the same generation; nothing else is compared. Throws
  // fp::Error noSuchItem when it is absent and SyncError::expiredAnchor when
  // its generation differs. Callers pass a freshly loaded record.
  void requireMembership(const Components::Schemas::CatalogEntry& entry) const;

  // The account folder "<directory>/Accounts/<stableIntent of [server text,
  // userId]>", where the account's own files live. Only computed, not created.
  std::filesystem::path directory(const Settings& settings) const;

  // The Mount of one of the account's workspaces: the userId, `workspace`
  // and this record's server. No checks (readDirectory makes them).
  Mount workspaceMount(const Components::Schemas::Workspace& workspace) const;

  // All four fields in order: server text, sessionID, legacyWorkspaceID,
  // catalog (userId, then the entries in order).
  friend bool operator==(const AccountMount& a, const AccountMount& b);

 private:
  AccountMount(Url server, Uuid sessionID, std::optional<std::string> legacyWorkspaceID,
               Components::Schemas::WorkspaceCatalog catalog);

  // Replaces "account-mount.json" atomically with this record's JSON
  // (compact, sessionID upper case, legacyWorkspaceID left out when absent).
  // The caller holds "catalog.lock".
  void store(const Settings& settings) const;

  Url server_;
  Uuid sessionID_;
  std::optional<std::string> legacyWorkspaceID_;
  Components::Schemas::WorkspaceCatalog catalog_;
};

}  // namespace vantrel
