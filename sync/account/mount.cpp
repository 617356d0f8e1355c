/*
 * Stores a mount as a JSON record, compares mounts, and derives a workspace folder and a legacy
 * domain from one. Reading and writing go through StoredMount, which holds the server as text, so
 * a loaded record becomes a Mount only once that text has parsed as a URL. Loading accepts any
 * account id text and any server; the strict checks come when a folder is derived.
 */
#include "sync/account/mount.h"

#include <utility>

#include "platform/base/uuid.h"
#include "platform/bundle/container.h"
#include "sync/account/shared_files.h"
#include "platform/base/atomic_file.h"
#include "sync/foundation/identifiers.h"
#include "sync/foundation/stored_json.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using Components::Schemas::Workspace;

constexpr const char* kMismatch = "The mounted workspace does not match this build's API.";

// The JSON form of a Mount.
struct StoredMount {
  std::string accountID{};
  Workspace workspace{};
  std::string server{};

  static constexpr auto codingKeys() {
    return std::tuple{json::field("accountID", &StoredMount::accountID),
                      json::field("workspace", &StoredMount::workspace),
                      json::field("server", &StoredMount::server)};
  }
};

std::filesystem::path mountRecordFile(const Settings& settings) { return settings.directory() / kMountFile; }

Mount decodeMount(std::string_view text) {
  StoredMount stored = json::decode<StoredMount>(text);
  // The path names the key, so a text that is no URL is reported against "server".
  Url server = json::decodeUrl(stored.server, json::Path().key("server"));
  return Mount(std::move(stored.accountID), std::move(stored.workspace), std::move(server));
}

Uuid requireUuid(std::string_view text) {
  if (const auto uuid = Uuid::parse(text)) return *uuid;
  throw SyncError::configuration(kMismatch);
}

}  // namespace

// The prefix already ends in a dash, so only the one after the mode is added. The id's case is
// kept, so two spellings of one UUID give two identifiers, unlike in readDirectory.
std::string legacyDomainIdentifier(Settings::Mode mode, std::string_view workspaceID) {
  std::string identifier(kLegacyDomainPrefix);
  identifier += rawValue(mode);
  identifier += '-';
  identifier += workspaceID;
  return identifier;
}

Mount::Mount(std::string accountID, Workspace workspace, Url server)
    : accountID(std::move(accountID)), workspace(std::move(workspace)), server(std::move(server)) {}

std::optional<Mount> Mount::load(const Settings& settings) {
  const std::optional<std::string> text = readFileIfExists(mountRecordFile(settings));
  if (!text) return std::nullopt;
  return decodeMount(*text);
}

void Mount::save(const Settings& settings) const {
  const StoredMount stored{accountID, workspace, server.text()};
  replaceFileAtomically(mountRecordFile(settings), json::encodeText(stored));
}

void Mount::forget(const Settings& settings, std::stop_token stop) {
  catalogLock(settings).withLock(
      [&] {
        // load doubles as the test for presence: a damaged record throws here, before the removal.
        if (load(settings)) removeFile(mountRecordFile(settings));
      },
      std::move(stop));
}

bool Mount::matchesLocation(const std::optional<Mount>& other) const {
  // `other` is tested first because the comparisons after it dereference it.
  return other && json::equal(accountID, other->accountID) && server == other->server &&
         json::equal(workspace.id, other->workspace.id) && json::equal(workspace.rootId, other->workspace.rootId);
}

std::filesystem::path Mount::readDirectory(const Settings& settings) const {
  // All checks come before the folder is created, so a record that does not match leaves nothing
  // on disk.
  const Uuid account = requireUuid(accountID);
  const Uuid workspaceUuid = requireUuid(workspace.id);
  // The root id is no part of the path; the call is made only for its throw.
  requireUuid(workspace.rootId);
  if (!(server == settings.server())) throw SyncError::configuration(kMismatch);
  // The server digest stands above the account, so the same account and workspace at two servers
  // get separate folders.
  const std::filesystem::path folder =
      settings.directory() / "Workspaces" / stableIntent({server.text()}) / account.wire() / workspaceUuid.wire();
  bundle::createPrivateDirectories(folder);
  return folder;
}

fp::Domain Mount::domain(Settings::Mode mode) const {
  return fp::Domain{.identifier = legacyDomainIdentifier(mode, workspace.id), .displayName = workspace.name};
}

bool operator==(const Mount& a, const Mount& b) {
  return json::equal(a.accountID, b.accountID) && json::equal(a.workspace, b.workspace) && a.server == b.server;
}

}  // namespace vantrel

// Mounts that compare equal must hash alike. json::equal can accept texts whose bytes differ, so
// the account id and workspace go through hashInto and not through std::hash over their bytes.
std::size_t std::hash<vantrel::Mount>::operator()(const vantrel::Mount& mount) const {
  vantrel::json::Hasher hasher;
  vantrel::json::hashInto(hasher, mount.accountID);
  vantrel::json::hashInto(hasher, mount.workspace);
  // Hashing the bytes is enough here, because servers are compared by their text.
  hasher.combine(std::hash<std::string>{}(mount.server.text()));
  return hasher.finalize();
}
