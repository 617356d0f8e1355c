// Construction of the engine, the access markers of the workspace folder and
// the revocation of a legacy location.
#include "sync/engine/workspace_sync.h"

#include <sys/stat.h>

#include <stdexcept>

#include "sync/account/account_mount.h"
#include "sync/account/session.h"
#include "sync/account/shared_files.h"
#include "platform/base/atomic_file.h"

namespace vantrel {

namespace {

// A SyncAPI on the configured server whose tokens come from a Session of
// `settings`, validating nothing.
SyncAPI legacyAPI(const Settings& settings) {
  Session session(settings);
  return SyncAPI(settings.server(),
                 [session = std::move(session)](const std::optional<std::string>& rejected, std::stop_token stop) {
                   return session.token(rejected, {}, std::move(stop));
                 });
}

// Whether `file` exists (a plain stat; a file whose existence cannot be
// determined counts as absent).
bool markerExists(const std::filesystem::path& file) {
  struct stat status {};
  return ::lstat(file.c_str(), &status) == 0;
}

}  // namespace

WorkspaceSync::WorkspaceSync(const Settings& settings, const Mount& mount, std::shared_ptr<Index> index,
                             const EngineTestHooks* hooks)
    : WorkspaceSync(settings, mount, legacyAPI(settings), std::nullopt, std::move(index), hooks) {}

WorkspaceSync::WorkspaceSync(const Settings& settings, const Mount& mount, SyncAPI api,
                             std::optional<std::string> membershipGeneration, std::shared_ptr<Index> index,
                             const EngineTestHooks* hooks)
    : mount_(mount),
      directory_(mount.readDirectory(settings)),
      index_(std::move(index)),
      settings_(settings),
      api_(std::move(api)),
      membershipGeneration_(std::move(membershipGeneration)),
      feedLock_(directory_ / kFeedLockFile),
      hooks_(hooks) {
  if (!index_) throw std::invalid_argument("WorkspaceSync needs an open index");
  // Another folder's index would mix two workspaces' histories.
  if (index_->database().path() != directory_ / Index::kFileName) {
    throw std::invalid_argument("WorkspaceSync was given the index of another workspace folder");
  }
}

void WorkspaceSync::requireActive() const {
  if (markerExists(directory_ / kRevokedFile)) {
    throw SyncError::api(403, SyncError::ServiceCode::forbidden, "This computer no longer has access to the workspace.");
  }
}

void WorkspaceSync::markRevoked() const { replaceFileAtomically(directory_ / kRevokedFile, ""); }

void WorkspaceSync::allowAfterSignIn() const {
  const std::filesystem::path marker = directory_ / kRevokedFile;
  if (markerExists(marker)) removeFile(marker);
}

void WorkspaceSync::revoke(const fp::Domain& domain, fp::Manager& manager, std::stop_token stop) const {
  catalogLock(settings_).withLock(
      [&] {
        if (Session(settings_).signOutPending()) throw SyncError::signInRequired();
        // An account record means the location is no longer a legacy one.
        if (AccountMount::load(settings_)) throw SyncError::signInRequired();
        const std::optional<Mount> stored = Mount::load(settings_);
        if (!stored || !(*stored == mount_)) throw SyncError::signInRequired();
        // The marker goes first: a failed removal leaves a workspace that
        // refuses every request rather than one that still serves.
        markRevoked();
        manager.removeDomain(domain, fp::DomainRemovalMode::preserveDirtyUserData, stop);
      },
      stop);
}

bool WorkspaceSync::membershipIsCurrent() const {
  if (!membershipGeneration_) return true;
  const std::optional<std::string> stored = readFileIfExists(directory_ / kMembershipGenerationFile);
  return stored && *stored == *membershipGeneration_;
}

}  // namespace vantrel
