// AccountMount: the account record that binds this computer's one File
// Provider location to one signed-in account at one API server, with that
// account's workspace catalog as last fetched.
//
// It lives in "account-mount.json" in the configuration folder, shared by the
// application and the extension. The application makes one at sign-in
// (optionally adopting a legacy single-workspace location), checks the domains
// that already exist, installs it and registers its domain; the extension
// loads it, derives its domain and re-reads it to notice a change. Both
// refresh its catalog; the application retires it at sign-out. The record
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

#include "platform/base/bytes.h"
#include "platform/base/url.h"
#include "platform/base/uuid.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/item_identifier.h"
#include "sync/account/mount.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/settings.h"

namespace vantrel {

class SyncAPI;
struct AccountServices;
struct AccountProfile;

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
  // Throws SyncError::configuration "The mounted location belongs to another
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
  // "An existing mounted location has no matching account record. Its
  // registration and queued files have been preserved for recovery.". Only a
  // record that adopted a legacy location has an own identifier (that
  // location's), so one that adopted nothing accepts no existing location.
  // Removes nothing.
  void checkAdoption(const std::vector<std::string>& existingIdentifiers, Settings::Mode mode) const;

  // Reads "account-mount.json": none when the file does not exist. Throws the
  // read error (POSIXError), the DecodingError of a file that is not a record
  // ("server", "sessionID" and "catalog" required, "legacyWorkspaceID"
  // optional or null, other top-level keys ignored), and
  // SyncError::configuration "The mounted location’s API environment
  // changed." when the stored server is not `settings.server()`. Takes no
  // lock.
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

  // ---- Catalog refresh and retirement --------------------------------------
  //
  // Both programs refresh the catalog, possibly at the same moment; the
  // application retires the record at sign-out, after it removed the domain
  // and before it deletes the tokens. Lock order: "catalog-refresh.lock"
  // before "catalog.lock", never the other way. The service request runs
  // under "catalog-refresh.lock" alone, so writers that take only
  // "catalog.lock" are never held up by the service; the re-check under
  // "catalog.lock" catches a retirement or a new sign-in that happened while
  // the request was in flight.

  // Fetches the catalog and stores it in the account record when it changed:
  // 1. under "catalog-refresh.lock": the stored record must exist and carry
  //    this record's sessionID, else SyncError::signInRequired;
  // 2. SyncAPI::workspaceCatalog (its errors thrown unchanged); a catalog of
  //    another userId than this record's is SyncError::signInRequired;
  // 3. under "catalog.lock" as well: the stored record is checked again as in
  //    1; when its catalog equals the fetched one (userId, then every entry in
  //    order) the file is left alone, otherwise the stored record with the
  //    fetched catalog replaces it atomically, written as install writes it.
  // Returns the stored record with the fetched catalog. A second refresh waits
  // for the first and then fetches on its own. Throws load's errors, the
  // write's POSIXError, and CancellationError while waiting for a lock; on
  // every failure the file is untouched.
  AccountMount refresh(const Settings& settings, const SyncAPI& api, std::stop_token stop) const;

  // Removes "account-mount.json" under "catalog.lock" when it is this
  // record's sign-in: SyncError::signInRequired when no record is stored or it
  // carries another sessionID. Nothing else is removed: the account folder,
  // the workspace folders, the domain and the tokens stay. Throws load's
  // errors, the removal's POSIXError and CancellationError.
  void retire(const Settings& settings, std::stop_token stop) const;

  // ---- The user's profile and the workspaces' pictures ---------------------
  //
  // For the application's settings and workspace list. Each answers only while
  // this record is the stored record of the current sign-in (no sign-out
  // pending, same sessionID), checked before and after its requests. Nothing
  // is cached but the artwork; "session.lock" is held only while the tokens
  // are read or renewed, never during a picture request.

  // The profile the sign-in service returned with the current tokens. Asks the
  // session for the tokens with the profile required (stored tokens without
  // one are renewed first) and the account check as validation. Throws
  // SyncError::signInRequired when this record is not the current sign-in
  // (before or after), the errors of Session::tokens, and
  // SyncError::invalidResponse "The sign-in service did not return an account
  // profile." when the tokens still carry none.
  AccountProfile profile(const Settings& settings, const AccountServices& services, std::stop_token stop) const;

  // The user's photo as the service or the picture address sends it, bytes
  // unchanged; none when the user has neither a service photo nor a picture
  // address.
  //
  // Asks "<avatar base>/" (avatarBaseURL) with the bearer token for the summary
  // {"personal": {"revision"?: UUID, "hasImage": bool}}; then, with an image,
  // "<avatar base>/me/variants/<revision, lower case>/128.webp" with the bearer
  // token, else `profile.pictureURL` without any Authorization field. Each
  // request runs on a session made for this call (5 s without traffic, 8 s in
  // all, no redirects, no cookies).
  //
  // Throws, besides the account check's SyncError::signInRequired and the
  // errors of Session::tokens, SyncError::invalidResponse with:
  // - "Vantrel could not load your profile photo." for a summary answer other
  //   than 200 (its DecodingError for a body that is not a summary);
  // - "Invalid profile photo revision." for an image announced without revision;
  // - "Invalid profile photo URL." for a picture address that is not https
  //   (exactly, case-sensitive) with a host and without user or password;
  // - "Your profile photo is unavailable." for an image answer other than 200
  //   with a media type starting with "image/".
  // Transfer failures are thrown as URLError; a stop requested before the last
  // check throws CancellationError.
  std::optional<Bytes> profilePicture(const AccountProfile& profile, const Settings& settings,
                                      const AccountServices& services, std::stop_token stop) const;

  // The 256-pixel WebP picture of `entry`'s workspace, downloaded once per
  // revision and kept in the workspace folder as "Workspace Artwork/
  // <avatarRevision as the catalog spells it>.webp". The artwork check is the
  // account check plus: the stored catalog lists the workspace with exactly
  // this revision. In order:
  // 1. no avatarRevision: SyncError::invalidResponse "Workspace avatar is
  //    unavailable."; one that is not a UUID: "Invalid avatar revision.";
  // 2. the artwork check (SyncError::signInRequired when it fails);
  // 3. the workspace folder (readDirectory of workspaceMount; its errors are
  //    thrown) and the cache file in it: when the file can be read, its bytes
  //    are returned with no request;
  // 4. GET "<avatar base>/workspaces/<id>/variants/<revision>/256.webp" (id and
  //    revision as the catalog spells them) with the bearer token of
  //    Session::tokens (the artwork check as validation), on a session made for
  //    this call (5 s without traffic, 60 s in all, no redirects, no cookies);
  //    an answer other than 200 with the media type exactly "image/webp" is
  //    SyncError::invalidResponse "Workspace avatar is unavailable.";
  // 5. a stop requested by then throws CancellationError and writes nothing;
  // 6. the artwork check again, then the bytes are written to the cache file
  //    atomically (its folder created when missing) and returned.
  // Transfer failures are thrown as URLError, file-system failures as
  // POSIXError (the downloaded bytes are then not returned). The cache needs
  // no lock: a file is replaced atomically and its name fixes its contents;
  // it is never deleted here.
  Bytes croppedArtwork(const Components::Schemas::CatalogEntry& entry, const Settings& settings,
                       const AccountServices& services, std::stop_token stop) const;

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
