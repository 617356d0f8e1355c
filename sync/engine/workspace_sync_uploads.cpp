// Uploads: the staging of a source into "Pending Originals", the two entry
// points, and the publication that runs under an upload's transfer lock.
//
// A publication decides from its journal entry what is left to do: a new
// entry freezes the contents in a snapshot; a started upload is resumed and
// only the parts the service lacks are sent; a journaled result is replayed
// with a read-back and nothing else. The entry is stored after every step,
// before the next one starts, so a crash re-sends at most the part in flight.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <span>
#include <system_error>
#include <variant>

#include "platform/base/atomic_file.h"
#include "platform/base/clock.h"
#include "platform/base/uuid.h"
#include "sync/engine/workspace_sync.h"
#include "sync/foundation/identifiers.h"

namespace vantrel {

namespace {

namespace Schemas = Components::Schemas;
using Schemas::Item;
using ServiceCode = SyncError::ServiceCode;

// An upload's snapshot, open for reading parts at their offsets.
class SnapshotFile {
 public:
  explicit SnapshotFile(const std::filesystem::path& url)
      : fd_(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
    if (fd_ < 0) throw POSIXError(errno, "open");
  }
  ~SnapshotFile() { ::close(fd_); }
  SnapshotFile(const SnapshotFile&) = delete;
  SnapshotFile& operator=(const SnapshotFile&) = delete;

  // Fills `buffer` from `offset`; SyncError::integrity when the file ends first.
  void read(std::int64_t offset, std::span<char> buffer) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t count = ::pread(fd_, buffer.data() + done, buffer.size() - done,
                                    static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
      if (count < 0) {
        if (errno == EINTR) continue;
        throw POSIXError(errno, "pread");
      }
      if (count == 0) throw SyncError::integrity();
      done += static_cast<std::size_t>(count);
    }
  }

 private:
  int fd_;
};

// The snapshot of `entry` in `folder`. The name comes from the journal, so
// it must name a file of that folder and nothing else.
std::filesystem::path snapshotURL(const std::filesystem::path& folder, const PendingUpload& entry) {
  const std::string& name = entry.snapshot;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw SyncError::integrity();
  }
  return folder / name;
}

// The manifest of a journaled new file's source when the user changed it
// since it was frozen; none when it still has the journaled contents, and
// always none for a replacement (whose key already names its contents).
std::optional<Manifest> editedSource(const PendingUpload& entry, const std::filesystem::path& source,
                                     std::stop_token stop) {
  if (entry.isReplacement()) return std::nullopt;
  Manifest current = Manifest::contentsOf(source, stop);
  if (current.size == entry.request.size && current.sha256 == entry.request.sha256) return std::nullopt;
  return current;
}

// The reply's promises the transfer relies on: the engine's part layout,
// and completed parts inside it.
void requireUsableReply(const Schemas::Upload& reply, std::int64_t size) {
  const std::int64_t count = PartLayout::partCount(size);
  const bool inLayout =
      std::ranges::all_of(reply.completedParts, [count](std::int64_t n) { return n >= 1 && n <= count; });
  if (reply.partSize != PartLayout::kPartSize || !inLayout) throw SyncError::integrity();
}

void report(const WorkspaceSync::UploadCallback& onProgress, std::int64_t stored, std::int64_t total) {
  if (onProgress) onProgress(stored, total);
}

// The progress of a part of `length` bytes sent after `stored` bytes: it
// stays below stored + length until the storage accepted the whole part.
Originals::PartCallback partProgress(const WorkspaceSync::UploadCallback& onProgress, std::int64_t stored,
                                     std::int64_t length, std::int64_t total) {
  if (!onProgress) return {};
  return [&onProgress, stored, length, total](std::int64_t sent) {
    onProgress(stored + std::min(sent, length - 1), total);
  };
}

}  // namespace

// ---- Staging and destinations ------------------------------------------------

std::filesystem::path WorkspaceSync::pendingOriginalsFolder() const { return directory_ / kPendingOriginalsFolder; }

StagedCopy WorkspaceSync::stage(const std::filesystem::path& source, std::stop_token stop) const {
  StagedCopy staged = stageFile(pendingOriginalsFolder(), source, stop);
  reach(PendingUpload::kCopyStaged);
  return staged;
}

std::string WorkspaceSync::uploadDestination(const std::string& parent, std::stop_token stop) const {
  const std::optional<Item> folder = itemIfPresent(parent, false, stop);
  if (!folder) return mount_.workspace.rootId;
  if (folder->kind != Item::kindPayload::folder) throw SyncError::invalidResponse("The destination is not a folder.");
  return parent;
}

std::optional<Item> WorkspaceSync::itemIfPresent(const std::string& id, bool forProvider, std::stop_token stop) const {
  try {
    return item(id, forProvider, stop);
  } catch (const SyncError& error) {
    if (isServiceError(error, ServiceCode::not_found)) return std::nullopt;
    throw;
  }
}

// ---- Entry points -------------------------------------------------------------

Publication WorkspaceSync::createFile(const std::string& intent, const std::string& parent, std::string_view name,
                                     const std::filesystem::path& source, bool deletionConflict,
                                     const UploadCallback& onProgress, std::stop_token stop) const {
  const std::string checked = checkedName(name);
  // The tag becomes the new item's id; a repetition that finds the entry
  // keeps the first request's id and ignores this one.
  const std::string tag = Uuid::random().wire();
  Schemas::NewFile target{.itemId = tag, .parentId = parent, .name = checked};
  if (deletionConflict) {
    target.name = conflictName(checked, tag);
    target.parentId = uploadDestination(parent, stop);
  }
  // Keyed by what the caller asked, never by the conflict name or destination.
  const std::string key = stableIntent({"create", intent, parent, checked});
  OwnedStagedCopy staged;
  const PublishRequest request{target, source, &staged.copy, checked, parent, deletionConflict};
  return withIntentLock(
      JournalTable::transfer, key, [&] { return publish(key, request, onProgress, stop); }, stop);
}

Publication WorkspaceSync::replaceFile(const std::string& id, const std::string& baseVersion,
                                      const std::string& parent, const std::string& name,
                                      const std::filesystem::path& source, std::optional<std::int64_t> metadata,
                                      const UploadCallback& onProgress, std::stop_token stop) const {
  // Staged before the lock: the key names the contents.
  OwnedStagedCopy staged(stage(source, stop));
  const std::string key = stableIntent({"replace", id, baseVersion, staged.copy->manifest.sha256});
  const Schemas::Replacement target{.itemId = id, .baseContentVersionId = baseVersion, .baseMetadataVersion = metadata};
  const PublishRequest request{target, source, &staged.copy, name, parent, false};
  return withIntentLock(
      JournalTable::transfer, key, [&] { return publish(key, request, onProgress, stop); }, stop);
}

// ---- Publication ----------------------------------------------------------------

Publication WorkspaceSync::publish(const std::string& intent, const PublishRequest& request,
                                   const UploadCallback& onProgress, std::stop_token stop) const {
  std::optional<PendingUpload> entry = journalEntry<PendingUpload>(intent);
  std::optional<Manifest> edited;
  if (entry) {
    edited = editedSource(*entry, request.source, stop);
  } else {
    entry = journalNewEntry(intent, request, stop);
  }
  const std::filesystem::path snapshot = snapshotURL(pendingOriginalsFolder(), *entry);
  const auto finish = [&](const Item& published) {
    Publication publication = finishPublication(published, *entry, edited, request.source, onProgress, stop);
    removeIfPresent(snapshot);
    return publication;
  };
  // A journaled result is replayed as it is: no transfer, no restart.
  if (entry->result && entry->matches(*entry->result)) return finish(*entry->result);
  restageShortSnapshot(*entry, snapshot, request.source, stop);

  for (int attempt = 0;; ++attempt) {
    std::exception_ptr failure;
    try {
      const Item published = transferParts(*entry, intent, snapshot, onProgress, stop);
      reach(PendingUpload::kTransferFinalized);
      if (!entry->matches(published)) throw SyncError::integrity();
      entry->result = published;
      storeJournalEntry(*entry, intent);
      return finish(published);
    } catch (...) {
      failure = std::current_exception();
    }
    restartAfter(failure, *entry, intent, attempt, stop);
  }
}

PendingUpload WorkspaceSync::journalNewEntry(const std::string& intent, const PublishRequest& request,
                                             std::stop_token stop) const {
  std::optional<StagedCopy>& staged = *request.staged;
  if (!staged) staged.emplace(stage(request.source, stop));
  const std::string name = snapshotName(intent, checkedName(request.name));
  const std::filesystem::path snapshot = staged->url.parent_path() / name;
  removeIfPresent(snapshot);
  std::error_code error;
  std::filesystem::rename(staged->url, snapshot, error);
  if (error) throw POSIXError(error.value(), "Could not move the staged copy to its snapshot.");
  // The snapshot's contents were synced when staged; its name is synced
  // here, so the entry stored next never points at a file a power loss took.
  syncFolder(snapshot.parent_path());
  PendingUpload entry{.request = {request.target, staged->manifest.size, staged->manifest.sha256},
                      .originalParent = request.parent,
                      .originalName = request.name,
                      .snapshot = name,
                      .initiateKey = Uuid::random().wire(),
                      .finalizeKey = Uuid::random().wire(),
                      .conflict = request.conflict};
  staged.reset();  // it is the snapshot now: nothing left for the entry point to remove
  storeJournalEntry(entry, intent);
  return entry;
}

void WorkspaceSync::restageShortSnapshot(const PendingUpload& entry, const std::filesystem::path& snapshot,
                                         const std::filesystem::path& source, std::stop_token stop) const {
  // A missing snapshot is not made again: someone removed it, and the
  // transfer's open reports that.
  struct stat status {};
  if (::lstat(snapshot.c_str(), &status) != 0 || status.st_size >= entry.request.size) return;
  OwnedStagedCopy staged(stage(source, stop));
  const Manifest& manifest = staged.copy->manifest;
  if (manifest.size != entry.request.size || manifest.sha256 != entry.request.sha256) return;
  std::error_code error;
  std::filesystem::rename(staged.copy->url, snapshot, error);
  if (error) throw POSIXError(error.value(), "Could not move the staged copy to its snapshot.");
  staged.copy.reset();
  syncFolder(snapshot.parent_path());
}

Item WorkspaceSync::transferParts(PendingUpload& entry, const std::string& intent,
                                  const std::filesystem::path& snapshot, const UploadCallback& onProgress,
                                  std::stop_token stop) const {
  const Schemas::Upload reply = startOrResume(entry, stop);
  requireUsableReply(reply, entry.request.size);
  entry.completedParts = reply.completedParts;
  storeJournalEntry(entry, intent);
  if (reply.state == Schemas::Upload::statePayload::committed) {
    if (!reply.publishedItem) throw SyncError::integrity();
    return *reply.publishedItem;
  }
  if (reply.publishedItem) throw SyncError::integrity();
  sendMissingParts(entry, intent, snapshot, reply.uploadId, onProgress, stop);
  return refusingReplacement(entry, [&] {
    return sendWritable([&] { return api_.finalizeUpload(workspaceID(), reply.uploadId, entry.finalizeKey, stop); },
                        stop);
  });
}

Schemas::Upload WorkspaceSync::startOrResume(PendingUpload& entry, std::stop_token stop) const {
  if (!entry.uploadID) {
    Schemas::Upload reply = refusingReplacement(entry, [&] {
      return sendWritable([&] { return api_.initiateUpload(workspaceID(), entry.initiateKey, entry.request, stop); },
                          stop);
    });
    entry.uploadID = reply.uploadId;
    return reply;
  }
  Schemas::Upload reply =
      sendWritable([&] { return api_.resumeUpload(workspaceID(), *entry.uploadID, stop); }, stop);
  if (reply.uploadId != *entry.uploadID) throw SyncError::integrity();
  return reply;
}

void WorkspaceSync::sendMissingParts(PendingUpload& entry, const std::string& intent,
                                     const std::filesystem::path& snapshot, const std::string& uploadID,
                                     const UploadCallback& onProgress, std::stop_token stop) const {
  const std::int64_t size = entry.request.size;
  const std::int64_t count = PartLayout::partCount(size);
  if (count == 0) return;  // an empty file: nothing to open, send or report
  const SnapshotFile file(snapshot);
  const std::set<std::int64_t> done(entry.completedParts.begin(), entry.completedParts.end());
  std::int64_t stored = 0;
  for (const std::int64_t n : done) stored += PartLayout::length(size, n);
  report(onProgress, stored, size);

  const Originals storage = originals();
  const Originals::PartURLRequest partURL = [this](const std::string& upload, std::int64_t number,
                                                   std::stop_token partStop) {
    return sendWritable([&] { return api_.uploadPartURL(workspaceID(), upload, number, partStop); }, partStop);
  };
  // One part's worth of memory (the first part is the longest), reused for
  // every part whatever the file's size.
  const auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(PartLayout::length(size, 1)));
  for (std::int64_t n = 1; n <= count; ++n) {
    if (done.contains(n)) continue;
    throwIfCancelled(stop);
    const std::int64_t length = PartLayout::length(size, n);
    const std::span<char> bytes(buffer.get(), static_cast<std::size_t>(length));
    file.read(PartLayout::offset(n), bytes);
    storage.uploadPart(bytes, uploadID, n, partProgress(onProgress, stored, length, size), partURL, stop);
    stored += length;
    report(onProgress, stored, size);
    entry.completedParts.push_back(n);
    storeJournalEntry(entry, intent);
    reach(PendingUpload::kTransferPartStored);
  }
}

template <class Send>
auto WorkspaceSync::refusingReplacement(const PendingUpload& entry, Send&& send) const
    -> std::invoke_result_t<Send&> {
  try {
    return send();
  } catch (const SyncError& error) {
    const bool refused =
        isServiceError(error, ServiceCode::stale_base) || isServiceError(error, ServiceCode::not_found);
    if (refused && entry.isReplacement()) throw ReplacementConflict(entry.targetItemID(), std::current_exception());
    throw;
  }
}

Publication WorkspaceSync::finishPublication(const Item& published, const PendingUpload& entry,
                                             const std::optional<Manifest>& edited,
                                             const std::filesystem::path& source, const UploadCallback& onProgress,
                                             std::stop_token stop) const {
  if (!edited) {
    const Item current = item(published.id, false, stop);
    const bool otherContents = current.contentVersionId != published.contentVersionId;
    return Publication{current, false, otherContents, published.metadataVersion, entry.conflict};
  }
  // The user changed the source meanwhile: its contents are still to be
  // sent over the published ones, unless someone else replaced, trashed,
  // restored or removed the item since; then they become a conflict copy.
  const std::optional<Item> current = itemIfPresent(published.id, true, stop);
  const bool stillCurrent = current && !current->trashRootId &&
                            current->contentVersionId == published.contentVersionId &&
                            published.metadataVersion >= current->restoredAtVersion.value_or(0);
  if (stillCurrent) return Publication{*current, true, false, published.metadataVersion, entry.conflict};
  return republishAsConflictCopy(entry, *edited, source, onProgress, stop);
}

}  // namespace vantrel
