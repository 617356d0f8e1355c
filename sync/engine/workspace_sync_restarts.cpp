// Upload restarts and conflict copies: what a publication does when its
// transfer fails for a reason that keeping the user's contents can get
// around. An expired upload starts again under new keys; a replacement the
// service refuses (the file changed or is gone) becomes a conflict copy
// beside the file; a conflict copy whose folder vanished moves to the root
// folder; and an edited source whose published contents were overtaken is
// published as a conflict copy of its own.
//
// Every restart rewrites the journal entry before the next transfer, always
// from the same snapshot, so a crash in between resumes the restarted upload.
// An abandoned upload is left to expire on the service, never aborted.
#include <variant>

#include "platform/base/uuid.h"
#include "sync/engine/workspace_sync.h"
#include "sync/foundation/identifiers.h"

namespace vantrel {

namespace {

namespace Schemas = Components::Schemas;
using ServiceCode = SyncError::ServiceCode;

// Forgets the service's upload: the next transfer starts a new one under new
// keys. Contents, snapshot, names and result stay as they are.
void resetUpload(PendingUpload& entry) {
  entry.uploadID.reset();
  entry.initiateKey = Uuid::random().wire();
  entry.finalizeKey = Uuid::random().wire();
  entry.completedParts.clear();
}

}  // namespace

void WorkspaceSync::restartAfter(std::exception_ptr failure, PendingUpload& entry, const std::string& intent,
                                 int attempt, std::stop_token stop) const {
  if (attempt >= kMaximumRestarts) {
    try {
      std::rethrow_exception(failure);
    } catch (const ReplacementConflict& conflict) {
      std::rethrow_exception(conflict.refusal);
    }
  }
  try {
    std::rethrow_exception(failure);
  } catch (const SyncError& error) {
    if (isServiceError(error, ServiceCode::upload_expired)) {
      resetUpload(entry);
    } else if (!isServiceError(error, ServiceCode::not_found) || !entry.conflict || !rehomeConflictCopy(entry, stop)) {
      throw;
    }
  } catch (const ReplacementConflict& conflict) {
    retargetAsConflictCopy(entry, conflict.itemID, stop);
  }
  storeJournalEntry(entry, intent);
  reach(PendingUpload::kTransferRestarted);
}

void WorkspaceSync::retargetAsConflictCopy(PendingUpload& entry, const std::string& itemID,
                                           std::stop_token stop) const {
  const std::optional<Schemas::Item> current = itemIfPresent(itemID, false, stop);
  const std::string folder = current && current->parentId ? *current->parentId : entry.originalParent;
  const std::string destination = uploadDestination(folder, stop);
  const std::string tag = Uuid::random().wire();
  const std::string& name = current ? current->name : entry.originalName;
  entry.request.target = Schemas::NewFile{.itemId = tag, .parentId = destination, .name = conflictName(name, tag)};
  entry.conflict = true;
  resetUpload(entry);
}

bool WorkspaceSync::rehomeConflictCopy(PendingUpload& entry, std::stop_token stop) const {
  auto* target = std::get_if<Schemas::NewFile>(&entry.request.target);
  const std::string& root = mount_.workspace.rootId;
  if (!target || target->parentId == root) return false;
  // A folder that still exists refused for another reason: not ours to fix.
  if (uploadDestination(target->parentId, stop) != root) return false;
  target->parentId = root;
  resetUpload(entry);
  // A journaled result is the copy that went with its folder. Kept, it would
  // still match the request, and every repetition would replay that lost
  // item instead of publishing the copy again.
  entry.result.reset();
  return true;
}

Publication WorkspaceSync::republishAsConflictCopy(const PendingUpload& entry, const Manifest& edited,
                                                   const std::filesystem::path& source,
                                                   const UploadCallback& onProgress, std::stop_token stop) const {
  // The conflict copy is the create request this replay key would make: its
  // own entry and lock (taken inside the held one: the keys differ), so a
  // repetition replays it instead of making another copy.
  const std::string replayKey = stableIntent({"edited-create-replay", entry.initiateKey, edited.sha256});
  return createFile(replayKey, entry.originalParent, entry.originalName, source, true, onProgress, stop);
}

}  // namespace vantrel
