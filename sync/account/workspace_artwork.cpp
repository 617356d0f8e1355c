/*
 * Fetches a workspace picture through a cache on disk, keyed by revision. The same check of the
 * stored account guards the cache lookup, the token request and the write, so a picture is tied to
 * the current sign-in throughout. A cached file ends the call early; otherwise the picture is
 * downloaded, checked, stored and returned.
 */
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/uuid.h"
#include "platform/bundle/container.h"
#include "sync/account/account_mount.h"
#include "sync/account/account_services.h"
#include "sync/account/avatar_requests.h"
#include "sync/account/session.h"
#include "platform/base/atomic_file.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Components::Schemas::CatalogEntry;

constexpr std::chrono::milliseconds kArtworkRequestTimeout = 5s;
// A whole download's limit, so that a server that drips its answer cannot
// hold the call for long.
constexpr std::chrono::milliseconds kArtworkResourceTimeout = 60s;
// Part of the path on disk: after a change, files cached under the old name are no longer found.
constexpr const char* kCacheFolder = "Workspace Artwork";
constexpr const char* kUnavailable = "Workspace avatar is unavailable.";

// The artwork check: the current sign-in's stored catalog lists the
// workspace with exactly this revision.
void requireCurrentArtwork(const AccountMount& account, const Settings& settings, const std::string& workspaceID,
                           const std::string& revision) {
  // Searches the stored record's catalog, not the caller's, which may be older.
  const AccountMount stored = requireCurrentAccount(account, settings);
  for (const CatalogEntry& listed : stored.catalog().workspaces) {
    // An entry without a revision compares unequal, so it never matches.
    if (listed.workspace.id == workspaceID && listed.avatarRevision == revision) return;
  }
  throw SyncError::signInRequired();
}

}  // namespace

Bytes AccountMount::croppedArtwork(const CatalogEntry& entry, const Settings& settings,
                                   const AccountServices& services, std::stop_token stop) const {
  if (!entry.avatarRevision) throw SyncError::invalidResponse(kUnavailable);
  const std::string& revision = *entry.avatarRevision;
  // Comes before the revision is used in a path and a URL. The parsed value is dropped, which
  // keeps the original spelling.
  if (!Uuid::parse(revision)) throw SyncError::invalidResponse("Invalid avatar revision.");
  const std::string& workspaceID = entry.workspace.id;
  // Captures by reference, so it is valid only during this call.
  const auto check = [&] { requireCurrentArtwork(*this, settings, workspaceID, revision); };
  check();

  const std::filesystem::path folder = workspaceMount(entry.workspace).readDirectory(settings) / kCacheFolder;
  const std::filesystem::path cacheFile = folder / (revision + ".webp");
  // Follows the check, so a cached but outdated revision is not served.
  if (const std::optional<std::string> cached = readFileIfExists(cacheFile)) return bytesOf(*cached);

  const std::string url =
      avatarBaseURL(settings.server()) + "workspaces/" + workspaceID + "/variants/" + revision + "/256.webp";
  const Tokens tokens = Session(settings, services).tokens(std::nullopt, check, false, stop);
  const auto http = std::make_shared<const http::CurlSession>(services.sessionOptions(kArtworkRequestTimeout, kArtworkResourceTimeout));
  const http::Reply reply = getPicture(http, url, tokens.accessToken, stop);
  // The comparison is case-sensitive: "IMAGE/WEBP" is refused.
  if (reply.response.status != 200 || mimeTypeOf(reply.response) != "image/webp") {
    throw SyncError::invalidResponse(kUnavailable);
  }
  throwIfCancelled(stop);
  // The sign-in or the catalog may have changed during the download.
  check();

  const std::string body = reply.body ? *reply.body : std::string();
  // The folder must exist before the file can be put in place.
  bundle::createPrivateDirectories(folder);
  replaceFileAtomically(cacheFile, body);
  return bytesOf(body);
}

}  // namespace vantrel
