// Mount: one workspace of one account at one API server.
//
// Two roles. It is the stored record of a legacy single-workspace Finder
// location ("mount.json" in the configuration folder, one File Provider domain
// showing exactly one workspace), which no sign-in creates any more; and it is
// the value every workspace's local folder is derived from (the account
// record makes one per catalog entry).
//
// A plain value, safe to copy and share between threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/base/url.h"
#include "platform/fileprovider/domain.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/settings.h"

namespace vantrel {

// Prefix of every legacy single-workspace domain identifier.
inline constexpr std::string_view kLegacyDomainPrefix = "tolvo-v1-";

// "tolvo-v1-" + mode + "-" + workspaceID, the workspace id exactly as given.
std::string legacyDomainIdentifier(Settings::Mode mode, std::string_view workspaceID);

struct Mount {
  // The account's user id; must be a UUID wherever a folder is derived.
  std::string accountID;
  Components::Schemas::Workspace workspace;
  // The API server the record belongs to.
  Url server;

  Mount(std::string accountID, Components::Schemas::Workspace workspace, Url server);

  // Reads "mount.json" in `settings.directory()`: none when the file does not
  // exist. Throws the read error (POSIXError) or the DecodingError of a file
  // that is not a record: the keys "accountID", "workspace" and "server" are
  // all required and no other key is allowed. The stored server is not
  // compared with `settings.server()`.
  static std::optional<Mount> load(const Settings& settings);

  // Writes this record to "mount.json" atomically: compact JSON with the keys
  // in the order above, the server as its text. Takes no lock: the callers
  // that rewrite a stored record hold "catalog.lock". Throws the write error;
  // the previous file then stays.
  void save(const Settings& settings) const;

  // Removes the stored record, whatever it holds, under "catalog.lock" so
  // that a concurrent membership update cannot write it back afterwards.
  // Loads it first: no file does nothing, and a file that cannot be read or
  // decoded throws that error and stays. Throws CancellationError while
  // waiting for the lock, and the lock's or the removal's POSIXError.
  static void forget(const Settings& settings, std::stop_token stop);

  // Brings the stored record, of which this is the caller's copy, up to date
  // with `workspace` as the service now describes it; true when "mount.json"
  // was rewritten. The extension of a legacy domain runs it from its refresh.
  // Returns false at once, taking no lock and reading no file, when
  // `workspace` equals this record's in all four fields. Otherwise, under
  // "catalog.lock", rewrites "mount.json" with the same accountID and server
  // and `workspace`, and returns true, when all of these hold, else throws
  // SyncError::expiredAnchor and writes nothing:
  // - the workspace id and root id are unchanged (only name and role may change);
  // - no sign-out is pending;
  // - no account record is stored (AccountMount::load's errors are thrown);
  // - the stored legacy record exists and equals this one (load's errors
  //   other than a missing file are thrown).
  // Throws the write's POSIXError and CancellationError while waiting for the lock.
  bool updateMembership(const Components::Schemas::Workspace& workspace, const Settings& settings,
                        std::stop_token stop) const;

  // Whether `other` names the same location: same accountID, server,
  // workspace id and root id. Name and role do not count; none is false.
  bool matchesLocation(const std::optional<Mount>& other) const;

  // The workspace folder "<directory>/Workspaces/<server digest>/<account
  // uuid>/<workspace uuid>", created (with the folders above it, 0700) when
  // missing. The digest is stableIntent of [server text]; both UUIDs are
  // written lower case whatever their case in the record. Throws
  // SyncError::configuration "The mounted workspace does not match this
  // build's API." when accountID, the workspace id or its root id is not a
  // UUID or the server is not `settings.server()`, and the file system's
  // POSIXError when the folder cannot be created.
  std::filesystem::path readDirectory(const Settings& settings) const;

  // The legacy domain: legacyDomainIdentifier(mode, workspace id), shown
  // under the workspace's name.
  fp::Domain domain(Settings::Mode mode) const;

  // All fields; texts by canonical equivalence, the server by its text.
  friend bool operator==(const Mount& a, const Mount& b);
};

}  // namespace vantrel

// Feeds accountID, the workspace's id, name, rootId and role, then the server.
template <>
struct std::hash<vantrel::Mount> {
  std::size_t operator()(const vantrel::Mount& mount) const;
};
