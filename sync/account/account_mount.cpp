/*
 * Builds the account record, reads and writes its JSON file, and derives the File Provider domain
 * from it. A new record gets a random sessionID, while load restores the stored one, and that
 * value decides whether two records belong to the same sign-in. install and reloadSession both go
 * through load, so a file for another server stops them before the sessionID is compared. Writing
 * is left to store, which relies on its caller for the lock.
 */
#include "sync/account/account_mount.h"

#include <utility>

#include "sync/account/shared_files.h"
#include "platform/base/atomic_file.h"
#include "sync/foundation/identifiers.h"
#include "sync/foundation/stored_json.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using Components::Schemas::WorkspaceCatalog;

constexpr const char* kOtherAccount = "The mounted location belongs to another account or environment.";
constexpr const char* kUnownedLocation =
    "An existing mounted location has no matching account record. Its registration and queued files have been "
    "preserved for recovery.";
constexpr const char* kServerChanged = "The mounted location\u2019s API environment changed.";
constexpr const char* kDisplayName = "Vantrel";

// The JSON form of an AccountMount.
struct StoredAccountMount {
  // Kept as text here and turned into a Url by load, which passes the key path "server" along for
  // the decoding.
  std::string server{};
  Uuid sessionID{};
  std::optional<std::string> legacyWorkspaceID{};
  WorkspaceCatalog catalog{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("server", &StoredAccountMount::server),
                      json::field("sessionID", &StoredAccountMount::sessionID),
                      json::field("legacyWorkspaceID", &StoredAccountMount::legacyWorkspaceID),
                      json::field("catalog", &StoredAccountMount::catalog)};
  }
};

std::filesystem::path accountMountRecordFile(const Settings& settings) { return settings.directory() / kAccountMountFile; }

// substr cuts the count to the length of the text, so a text shorter than the prefix compares
// unequal and does not throw.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Takes the fields as given, without checks and with the caller's sessionID, so a record rebuilt
// from the file stays in the same sign-in.
AccountMount::AccountMount(Url server, Uuid sessionID, std::optional<std::string> legacyWorkspaceID,
                           WorkspaceCatalog catalog)
    : server_(std::move(server)),
      sessionID_(sessionID),
      legacyWorkspaceID_(std::move(legacyWorkspaceID)),
      catalog_(std::move(catalog)) {}

// The checks read catalog_ because the parameter has already been moved from.
AccountMount::AccountMount(const Settings& settings, WorkspaceCatalog catalog, const std::optional<Mount>& adopting)
    : server_(settings.server()), sessionID_(Uuid::random()), catalog_(std::move(catalog)) {
  if (!Uuid::parse(catalog_.userId)) throw SyncError::configuration(kOtherAccount);
  if (adopting) {
    if (!(adopting->server == settings.server()) || adopting->accountID != catalog_.userId) {
      throw SyncError::configuration(kOtherAccount);
    }
    legacyWorkspaceID_ = adopting->workspace.id;
  }
}

// sessionID_ takes no part, so signing in again leads to the same domain. The mode does, so two
// modes give the same account different domains.
fp::Domain AccountMount::domain(Settings::Mode mode) const {
  std::string identifier =
      legacyWorkspaceID_
          ? legacyDomainIdentifier(mode, *legacyWorkspaceID_)
          : std::string(kAccountDomainPrefix) +
                stableIntent({std::string(rawValue(mode)), server_.text(), catalog_.userId});
  return fp::Domain{.identifier = std::move(identifier), .displayName = kDisplayName};
}

void AccountMount::checkAdoption(const std::vector<std::string>& existingIdentifiers, Settings::Mode mode) const {
  const std::optional<std::string> own =
      legacyWorkspaceID_ ? std::optional(domain(mode).identifier) : std::nullopt;
  // An empty workspace id leaves just the part that the legacy identifiers of this mode share,
  // which serves as the prefix below.
  const std::string legacyOfMode = legacyDomainIdentifier(mode, "");
  for (const std::string& identifier : existingIdentifiers) {
    const bool matters = startsWith(identifier, legacyOfMode) || startsWith(identifier, kAccountDomainPrefix);
    // An empty own is unequal to every string, so a record that adopted nothing refuses each
    // identifier that matters, even one equal to its own domain(mode).
    if (matters && identifier != own) throw SyncError::configuration(kUnownedLocation);
  }
}

std::optional<AccountMount> AccountMount::load(const Settings& settings) {
  const std::optional<std::string> text = readFileIfExists(accountMountRecordFile(settings));
  if (!text) return std::nullopt;
  StoredAccountMount stored = json::decodeKnownKeys<StoredAccountMount>(json::parse(*text), json::Path());
  Url server = json::decodeUrl(stored.server, json::Path().key("server"));
  // Checked before the record is built, so no caller gets a record for a server other than the
  // configured one.
  if (!(server == settings.server())) throw SyncError::configuration(kServerChanged);
  return AccountMount(std::move(server), stored.sessionID, std::move(stored.legacyWorkspaceID),
                      std::move(stored.catalog));
}

void AccountMount::install(const Settings& settings, std::stop_token stop) const {
  catalogLock(settings).withLock(
      [&] {
        // The check and the write share one hold of the lock, so no other holder can store a new
        // sign-in between them. With no record stored there is nothing to compare, and the write
        // goes ahead.
        const std::optional<AccountMount> stored = load(settings);
        if (stored && stored->sessionID_ != sessionID_) throw SyncError::signInRequired();
        store(settings);
      },
      std::move(stop));
}

AccountMount AccountMount::reloadSession(const Settings& settings) const {
  std::optional<AccountMount> stored = load(settings);
  if (!stored || stored->sessionID_ != sessionID_) throw SyncError::signInRequired();
  return *std::move(stored);
}

void AccountMount::store(const Settings& settings) const {
  const StoredAccountMount stored{server_.text(), sessionID_, legacyWorkspaceID_, catalog_};
  // load takes no lock, so the replacement has to be atomic for a reader to find either the old
  // record or the new one in full.
  replaceFileAtomically(accountMountRecordFile(settings), json::encodeText(stored));
}

// Since sessionID_ is compared, two records newly made from the same settings and catalog are
// unequal.
bool operator==(const AccountMount& a, const AccountMount& b) {
  return a.server_ == b.server_ && a.sessionID_ == b.sessionID_ &&
         json::equal(a.legacyWorkspaceID_, b.legacyWorkspaceID_) && json::equal(a.catalog_, b.catalog_);
}

}  // namespace vantrel
