// WorkspaceSync: the sync engine of one workspace of one account on this
// computer.
//
// A value that bundles what the engine's operations need: the workspace record
// (Mount), the workspace's index ("workspace.sqlite"), the workspace folder,
// the configuration, the service client and the catalog generation under
// which the caller holds the workspace. The File Provider extension builds
// one per request context and drops it afterwards; building one opens
// nothing: the index comes open from its owner (see WorkspaceIndexes).
//
// Files at the top of the workspace folder:
//   "feed.lock"              ProcessLock of every synchronisation pass
//   "membership-generation"  the catalog generation of the last successful pass
//                            (exact UTF-8 bytes, no terminator; atomic writes)
//   "revoked"                empty marker: this computer lost the workspace
//   "Locks/<journal>-<intent key>.lock"
//                            one lock file per journaled request
// Lock files and journal rows are never deleted: the replay of a repeated
// request depends on finding them.
//
// The operations are implemented in one file per request group:
//   workspace_sync.cpp            construction, access markers, revocation
//   workspace_sync_feed.cpp       synchronisation with the change feed
//   workspace_sync_reads.cpp      item reads and Finder pages
//   workspace_sync_journal.cpp    intent locks, journal rows, sendWritable
//   workspace_sync_mutations.cpp  folder creation, edit, restore, trash, delete
//   workspace_sync_transfers.cpp  downloads (materialize)
//   workspace_sync_uploads.cpp    staging, createFile, replaceFile, publication
//   workspace_sync_restarts.cpp   upload restarts and conflict copies
//   workspace_sync_links.cpp      web and share links
//
// Threads: the value is immutable after construction and any thread may call
// its operations at once. Blocking operations take a std::stop_token last and
// throw CancellationError when it is stopped while they wait. No SQLite
// transaction is ever open across a network request or a lock-file wait.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/url.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/manager.h"
#include "sync/account/mount.h"
#include "sync/client/sync_api.h"
#include "sync/engine/engine_errors.h"
#include "sync/engine/engine_test_hooks.h"
#include "sync/engine/manifest.h"
#include "sync/engine/mutation.h"
#include "sync/engine/originals.h"
#include "sync/engine/originals_staging.h"
#include "sync/engine/pending_upload.h"
#include "sync/foundation/json_coding.h"
#include "sync/foundation/process_lock.h"
#include "sync/foundation/settings.h"
#include "sync/foundation/sync_error.h"
#include "sync/index/index.h"

namespace vantrel {

class WorkspaceSync {
 public:
  static constexpr std::string_view kFeedLockFile = "feed.lock";
  static constexpr std::string_view kMembershipGenerationFile = "membership-generation";
  static constexpr std::string_view kRevokedFile = "revoked";
  static constexpr std::string_view kLocksFolder = "Locks";

  // ---- Construction (workspace_sync.cpp) ------------------------------------

  // The engine of a legacy single-workspace location: its own SyncAPI on the
  // configured server, whose tokens come from a Session of `settings` (no
  // validation), and no membership generation. See below for `index` and
  // `hooks`.
  WorkspaceSync(const Settings& settings, const Mount& mount, std::shared_ptr<Index> index,
                const EngineTestHooks* hooks = nullptr);

  // The engine with the caller's service client and the catalog generation
  // under which the caller holds the workspace (none for a legacy location).
  // `index` is the open index of the mount's workspace folder, kept by the
  // caller (WorkspaceIndexes::open) and shared with every engine of that
  // workspace. `hooks` (tests only; must outlive this value) names points
  // inside journaled requests (see EngineTestHooks); null disables them.
  // Creates the workspace folder when missing (Mount::readDirectory) and
  // nothing else; opens nothing. Throws readDirectory's
  // SyncError::configuration or POSIXError, and std::invalid_argument for a
  // null index or the index of another folder.
  WorkspaceSync(const Settings& settings, const Mount& mount, SyncAPI api,
                std::optional<std::string> membershipGeneration, std::shared_ptr<Index> index,
                const EngineTestHooks* hooks = nullptr);

  const Mount& mount() const noexcept { return mount_; }
  Index& index() const noexcept { return *index_; }
  const std::filesystem::path& directory() const noexcept { return directory_; }
  const Settings& settings() const noexcept { return settings_; }

  // ---- Access markers and revocation (workspace_sync.cpp) -------------------

  // Throws SyncError::api(403, forbidden, "This computer no longer has access
  // to the workspace.") when "revoked" exists (a plain existence test, no
  // lock).
  void requireActive() const;

  // Writes the empty "revoked" marker atomically. Throws the write's POSIXError.
  void markRevoked() const;

  // Removes "revoked" when present; no lock. Throws the removal's POSIXError.
  void allowAfterSignIn() const;

  // Revokes a legacy single-workspace location: under "catalog.lock" in the
  // configuration folder, requires that no sign-out is pending, that no
  // account record exists and that "mount.json" holds exactly this engine's
  // mount (else SyncError::signInRequired, nothing written), then writes the
  // "revoked" marker and removes `domain` through `manager` keeping
  // unsynchronised files (preserveDirtyUserData; the folder of preserved
  // files is ignored). A failed removal is thrown and leaves the marker.
  // Throws the loaders' errors and CancellationError while waiting.
  void revoke(const fp::Domain& domain, fp::Manager& manager, std::stop_token stop) const;

  // Whether the workspace folder was last synchronised under this engine's
  // membership generation: always true without one (legacy location); else
  // true exactly when "membership-generation" holds its bytes. A missing file
  // is false; any other read error is thrown (POSIXError).
  bool membershipIsCurrent() const;

  // ---- Synchronisation (workspace_sync_feed.cpp) ----------------------------

  // One pass under "feed.lock" (see synchronize) returning the anchor reached.
  // When the pass fails with an offline error (isOfflineError) and the
  // membership is current, returns the index's stored anchor instead; without
  // a state row, or with a membership that is not current, the offline error
  // is thrown. membershipIsCurrent()'s own error replaces the offline error.
  Anchor finderAnchor(std::stop_token stop) const;

  // One pass under "feed.lock", every error thrown: follows the change feed
  // from the stored cursor (installing a snapshot first when the index has
  // none), one write transaction per page; on cursor_expired installs a new
  // snapshot and follows the feed once more; then records the membership
  // generation. Returns the anchor reached. Waits for the lock without limit.
  // A change page whose next token is one this pass already sent throws
  // SyncError::invalidResponse("The changes feed did not advance to the next
  // page."), keeping the pages applied before it, and so does a change page
  // that removes the workspace's root folder, trashes it or gives it a
  // parent. A snapshot page whose next token was sent before, or that lists
  // an id listed before, throws
  // SyncError::invalidResponse(Index::kSnapshotChanged), and one that files
  // the root folder under a parent or in the trash throws
  // SyncError::invalidResponse, installing nothing.
  Anchor synchronize(std::stop_token stop) const;

  // ---- Item reads and Finder pages (workspace_sync_reads.cpp) ---------------

  // getItem of this workspace (retried by SyncAPI); every error is thrown,
  // and an answer with another id is SyncError::invalidResponse.
  Components::Schemas::Item item(const std::string& id, bool forProvider, std::stop_token stop) const;

  // The item in the provider view; on an offline error, and only while the
  // membership is current, the index's current copy of it. Other errors of
  // the service are thrown as they are; an item the index does not hold, or
  // a membership that is not current, throws the offline error.
  Components::Schemas::Item finderItem(const std::string& id, std::stop_token stop) const;

  // One page of `scope`, always from the index.
  // - With `continuing`: no request and no lock. SyncError::invalidPage when
  //   the membership is not current or the position's scope is not `scope`;
  //   then the page after the position at its anchor (the index's
  //   expiredAnchor for a generation no longer installed).
  // - Without: finderAnchor() first; the page is read at `captured` when it
  //   has the fresh anchor's generation (its sequence too), else at the fresh
  //   anchor.
  LocalPage finderPage(const Scope& scope, const std::optional<Anchor>& captured,
                       const std::optional<PagePosition>& continuing, std::int64_t limit,
                       std::stop_token stop) const;

  // ---- Mutation journal (workspace_sync_journal.cpp) ------------------------

  // "Locks/<journal name>-<key>.lock" in the workspace folder, creating
  // "Locks" (0700) when missing. Throws the folder's POSIXError.
  std::filesystem::path lockURL(JournalTable table, std::string_view key) const;

  // The journal entry stored under `intent` in Entry's table
  // (Entry::kJournalTable), or none. One read of the index; throws the
  // DecodingError of a row that does not decode and DatabaseError.
  template <class Entry>
  std::optional<Entry> journalEntry(std::string_view intent) const {
    const std::optional<Bytes> bytes = journalBytes(Entry::kJournalTable, intent);
    if (!bytes) return std::nullopt;
    return json::decode<Entry>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }

  // Stores `entry` under `intent`, replacing the row, in one write of the
  // index whose commit is on disk when this returns (Durability::full). An
  // entry that cannot be encoded throws before anything is written.
  template <class Entry>
  void storeJournalEntry(const Entry& entry, std::string_view intent) const {
    const std::string text = json::encodeText(entry);
    storeJournalBytes(Entry::kJournalTable, intent, Bytes(text.begin(), text.end()));
  }

  // Sends one write of this workspace: `send()` makes the request through
  // one of the SyncAPI methods (which retry temporary failures themselves)
  // and returns the reply. A final SyncError::api with code forbidden (any
  // status) asks the service for the user's identity: when the identity
  // still lists this workspace, throws CocoaError 513
  // (fileWriteNoPermission); when not, the forbidden error unchanged; when
  // the identity request fails, its error. Every other error is thrown as
  // the request threw it. Touches neither the journal nor the markers.
  template <class Send>
  auto sendWritable(Send&& send, std::stop_token stop) const -> std::invoke_result_t<Send&> {
    try {
      return send();
    } catch (const SyncError& error) {
      if (!isServiceError(error, SyncError::ServiceCode::forbidden)) throw;
      refuseWrite(error, stop);
    }
  }

  // ---- Metadata mutations (workspace_sync_mutations.cpp) --------------------
  // Each is one journaled request: its intent key (stableIntent of the parts
  // given below) names a lock file held from the journal read to the final
  // read and a `mutation` row holding the Idempotency-Key and body sent; a
  // repetition resends that key and body, or sends nothing once the outcome
  // is recorded. A journaled entry of another case or another item is
  // SyncError::integrity (nothing sent) unless said otherwise. Writes go
  // through sendWritable. Names go through checkedName first (CocoaError 642
  // before anything is locked or stored).

  // Parts ["folder", intent, parent, name]. Creates the folder (a fresh
  // lower-case UUID as its item id) and returns it re-read (plain view).
  Components::Schemas::Item makeFolder(const std::string& intent, const std::string& parent,
                                       std::string_view name, std::stop_token stop) const;

  // Parts ["edit", id, observed, name or "", parent]: shared with edit().
  // Without a journal entry, restores the item only when it is the root of
  // its trashed subtree at version `observed`; else returns none, storing
  // nothing. An entry of another case returns none, untouched. Returns the
  // restored item re-read (plain view).
  std::optional<Components::Schemas::Item> restoreForMove(const std::string& id, std::int64_t observed,
                                                          const std::optional<std::string>& name,
                                                          const std::string& parent, std::stop_token stop) const;

  // Parts ["edit", id, observed, name or "", parent or ""]; `rebase` is not
  // part of the key. A recorded outcome of either case returns the item. A
  // stale_base refusal with `rebase` is retried once on the item's current
  // metadata version under a new key, unless the item is now trashed or was
  // restored after `observed`. Returns the item re-read (plain view).
  Components::Schemas::Item edit(const std::string& id, std::int64_t observed,
                                 const std::optional<std::string>& name, const std::optional<std::string>& parent,
                                 bool rebase, std::stop_token stop) const;

  // Parts ["trash", id, metadata, content or ""]. Returns the item re-read in
  // the provider view, also on a replay.
  Components::Schemas::Item trash(const std::string& id, std::int64_t metadata,
                                  const std::optional<std::string>& content, std::stop_token stop) const;

  // Parts ["delete", id, metadata, content or ""]. Deletes the item for good;
  // a recorded deletion returns at once without any request.
  void deleteItem(const std::string& id, std::int64_t metadata, const std::optional<std::string>& content,
                  std::stop_token stop) const;

  // The first child of `parent` (following every page of the service's
  // listing, in the order received) whose name equals `name` after
  // text::foldedForCollision, skipping `except`; none when no child collides. No
  // lock, no journal, no index. A listing that hands out a page token it gave
  // before throws SyncError::invalidResponse.
  std::optional<Components::Schemas::Item> collidingItem(const std::string& parent, std::string_view name,
                                                         const std::optional<std::string>& except,
                                                         std::stop_token stop) const;

  // ---- Content transfers (workspace_sync_transfers.cpp) ---------------------

  // Downloads content version `version` of `item` into `destination` with
  // Originals::download (see there for the checks, the temporary file and
  // what is left on failure). `onProgress` may be empty.
  void materialize(const Components::Schemas::Item& item, const std::string& version,
                   const std::filesystem::path& destination, const Originals::DownloadCallback& onProgress,
                   std::stop_token stop) const;

  // ---- Uploads (workspace_sync_uploads.cpp, workspace_sync_restarts.cpp) ----
  // An upload is one journaled publication named by its intent key: the
  // whole of it runs under "Locks/transfer-<key>.lock", its contents are
  // frozen in "Pending Originals" first, and its PendingUpload entry (table
  // `transfer`) is stored after every step, so that a repeated, cancelled or
  // crashed request resumes or replays it and never publishes twice.

  // (bytes stored, total bytes); called on the transfer's thread.
  using UploadCallback = std::function<void(std::int64_t stored, std::int64_t total)>;

  // "Pending Originals" in the workspace folder (not created here; stage
  // creates it 0700).
  std::filesystem::path pendingOriginalsFolder() const;

  // A private copy of `source` in pendingOriginalsFolder() with its manifest
  // (stageFile: one descriptor, no link followed, at most kMaximumUploadSize).
  StagedCopy stage(const std::filesystem::path& source, std::stop_token stop) const;

  // The folder an upload may go to: `parent` when the plain view says it is
  // a folder; the mount's root id when the service does not know it
  // (not_found). A file or other kind throws SyncError::invalidResponse("The
  // destination is not a folder."); every other error is thrown.
  std::string uploadDestination(const std::string& parent, std::stop_token stop) const;

  // Publishes `source` as a new file in `parent`. Key ["create", intent,
  // parent, checked name]: a repetition with the same values resumes or
  // replays the first request's upload and item id. With `deletionConflict`
  // the file is published as a conflict copy (conflict name, destination
  // checked before the lock). Throws, before anything is staged or locked,
  // CocoaError 642 for an invalid name and uploadDestination's errors; then
  // the staging, lock, journal and service errors (after the restarts), and
  // CancellationError. A failed upload keeps its snapshot and entry.
  Publication createFile(const std::string& intent, const std::string& parent, std::string_view name,
                         const std::filesystem::path& source, bool deletionConflict,
                         const UploadCallback& onProgress, std::stop_token stop) const;

  // Publishes `source` as the new contents of file `id`, replacing content
  // version `baseVersion`. Key ["replace", id, baseVersion, staged sha256].
  // `parent` and `name` are what the caller knows of the item, used for a
  // conflict copy; `metadata` is sent as baseMetadataVersion when present.
  // The source is staged before the lock and the staged copy removed however
  // the call ends. A refusal of the replacement (stale_base, not_found)
  // publishes the contents as a conflict copy instead (Publication.conflict).
  Publication replaceFile(const std::string& id, const std::string& baseVersion, const std::string& parent,
                          const std::string& name, const std::filesystem::path& source,
                          std::optional<std::int64_t> metadata, const UploadCallback& onProgress,
                          std::stop_token stop) const;

  // ---- Web and share links (workspace_sync_links.cpp) -----------------------

  // The item's page on the website (see vantrel::webItemURL); no request.
  Url webItemURL(std::string_view itemID, const std::optional<std::string>& origin) const;

  // A public share link of the item: requireActive, manageShareLink
  // {"action":"copy"} (retried by SyncAPI) with one fresh Idempotency-Key per
  // call, requireActive again (a revocation meanwhile drops the link), then
  // checkedShareURL of the reply's url.
  Url publicShareURL(const std::string& itemID, std::stop_token stop) const;

 private:
  // The workspace id of every service call.
  const std::string& workspaceID() const noexcept { return mount_.workspace.id; }

  // Runs `body` while holding the lock file of (`table`, `key`).
  template <class Body>
  std::invoke_result_t<Body&> withIntentLock(JournalTable table, std::string_view key, Body&& body,
                                             std::stop_token stop) const {
    return ProcessLock(lockURL(table, key)).withLock(std::forward<Body>(body), stop);
  }

  // Tells the test hooks that `point` was reached.
  void reach(std::string_view point) const {
    if (hooks_ && hooks_->reached) hooks_->reached(point);
  }

  // workspace_sync_feed.cpp
  Anchor synchronizeLocked(std::stop_token stop) const;
  Anchor followChanges(std::stop_token stop) const;
  void installSnapshot(std::stop_token stop) const;
  void pageSnapshot(std::stop_token stop) const;
  std::optional<IndexState> storedState() const;

  // workspace_sync_journal.cpp
  std::optional<Bytes> journalBytes(JournalTable table, std::string_view intent) const;
  void storeJournalBytes(JournalTable table, std::string_view intent, const Bytes& entry) const;
  // The end of sendWritable after a forbidden refusal.
  [[noreturn]] void refuseWrite(const SyncError& forbidden, std::stop_token stop) const;

  // workspace_sync_mutations.cpp
  // Stores `entry`, sends its body with its key and records the outcome.
  void sendJournaled(Mutation& entry, const std::string& intent, std::stop_token stop) const;
  // Sends the entry's body with its key; the item returned (none for a deletion).
  std::optional<Components::Schemas::Item> sendBody(const Mutation& entry, std::stop_token stop) const;
  // Records the outcome of the entry's accepted request and stores it.
  void recordOutcome(Mutation& entry, std::optional<Components::Schemas::Item> item,
                     const std::string& intent) const;
  // The edit's send with its one rebase after a stale_base refusal.
  void sendEdit(Mutation& entry, const std::string& intent, const std::string& id, std::int64_t observed,
                bool rebase, std::stop_token stop) const;

  // workspace_sync_transfers.cpp
  Originals originals() const;

  // workspace_sync_uploads.cpp / workspace_sync_restarts.cpp

  // Restarts one publication may make after a failed transfer: at most four
  // transfers in all.
  static constexpr int kMaximumRestarts = 3;

  // A service refusal (stale_base, not_found) of a replacement's initiate or
  // finalize: the restart rules turn the upload into a conflict copy. Thrown
  // out of the engine only when the restarts are used up.
  // It never leaves the engine: when no restart is left, the service's
  // refusal it stands for is thrown instead.
  struct ReplacementConflict : std::exception {
    ReplacementConflict(std::string id, std::exception_ptr refused)
        : itemID(std::move(id)), refusal(std::move(refused)) {}
    const char* what() const noexcept override { return "The replaced item changed on the service."; }
    std::string itemID;
    std::exception_ptr refusal;  // the SyncError::api of the refused step
  };

  // The staged copy of one entry point, removed (when still there) as the
  // entry point ends, however it ends. A publication that moved it to its
  // snapshot empties it.
  struct OwnedStagedCopy {
    OwnedStagedCopy() = default;
    explicit OwnedStagedCopy(StagedCopy staged) : copy(std::move(staged)) {}
    OwnedStagedCopy(const OwnedStagedCopy&) = delete;
    OwnedStagedCopy& operator=(const OwnedStagedCopy&) = delete;
    ~OwnedStagedCopy() {
      if (copy) removeIfPresent(copy->url);
    }
    std::optional<StagedCopy> copy;
  };

  // What a publication is asked for; a new entry is built from it.
  struct PublishRequest {
    Components::Schemas::UploadRequest::targetPayload target;
    std::filesystem::path source;
    std::optional<StagedCopy>* staged;  // the caller's staged copy; one made here is handed back
    std::string name;                   // originalName of a new entry (checked for the snapshot name)
    std::string parent;                 // originalParent of a new entry
    bool conflict = false;              // conflict flag of a new entry
  };

  // The publication of one upload; runs only inside the transfer lock of
  // `intent`. The journal entry decides: none -> the staged copy (made here
  // when the caller has none) becomes the snapshot "<intent> -- <name>" and
  // a new entry is stored; a result that matches its request is replayed
  // (finishPublication, no transfer, no restart); otherwise the upload is
  // started or resumed, its result journaled and read back, with the restart
  // rules after every failure of that (a short snapshot is first made again,
  // see restageShortSnapshot). The snapshot is removed once published and
  // kept after any failure. For a journaled new file, a source
  // whose size or digest differs from the entry is the edited manifest.
  Publication publish(const std::string& intent, const PublishRequest& request, const UploadCallback& onProgress,
                      std::stop_token stop) const;
  // Stages (when needed), moves the staged copy to the snapshot name and
  // stores the entry made for `request`. Throws the checked name's
  // CocoaError 642 or the move's POSIXError before anything is journaled.
  PendingUpload journalNewEntry(const std::string& intent, const PublishRequest& request,
                                std::stop_token stop) const;
  // A snapshot shorter than its entry says, as a power loss can leave one
  // that was never synced, is made again from `source` when the source still
  // holds exactly the entry's size and digest. Otherwise it is left as it
  // is, and the transfer refuses it (SyncError::integrity); a missing one is
  // left to the transfer's open error. Throws stage's errors and the move's or the folder sync's
  // POSIXError.
  void restageShortSnapshot(const PendingUpload& entry, const std::filesystem::path& snapshot,
                            const std::filesystem::path& source, std::stop_token stop) const;
  // One transfer: starts (initiateUpload) or resumes (resumeUpload) the
  // upload, checks the reply (SyncError::integrity for another uploadId, a
  // partSize other than PartLayout::kPartSize, a completed part outside the
  // layout, committed without or pending with a published item), stores the
  // service's completed parts, sends the missing parts and finalizes.
  // Returns the published item (a committed upload's own, without sending).
  Components::Schemas::Item transferParts(PendingUpload& entry, const std::string& intent,
                                          const std::filesystem::path& snapshot, const UploadCallback& onProgress,
                                          std::stop_token stop) const;
  Components::Schemas::Upload startOrResume(PendingUpload& entry, std::stop_token stop) const;
  // Sends every part not in the entry's completedParts, in increasing order,
  // from one reused part buffer; checks `stop` before each part and stores
  // the entry after each. A snapshot shorter than a part is integrity.
  void sendMissingParts(PendingUpload& entry, const std::string& intent, const std::filesystem::path& snapshot,
                        const std::string& uploadID, const UploadCallback& onProgress, std::stop_token stop) const;
  // Runs `send` (initiate or finalize); for a replacement, a stale_base or
  // not_found refusal becomes ReplacementConflict.
  template <class Send>
  auto refusingReplacement(const PendingUpload& entry, Send&& send) const -> std::invoke_result_t<Send&>;
  // The Publication of `published`, read back from the service (provider
  // view exactly with an `edited` manifest); with an edited manifest whose
  // published contents are no longer current, the conflict copy's.
  Publication finishPublication(const Components::Schemas::Item& published, const PendingUpload& entry,
                                const std::optional<Manifest>& edited, const std::filesystem::path& source,
                                const UploadCallback& onProgress, std::stop_token stop) const;
  // The item in the given view, or none when the service answers not_found.
  std::optional<Components::Schemas::Item> itemIfPresent(const std::string& id, bool forProvider,
                                                         std::stop_token stop) const;

  // The restart rules after `failure` of transfer number `attempt` (from 0):
  // upload_expired resets the upload; ReplacementConflict re-targets it as a
  // conflict copy; not_found of a conflict copy whose folder is gone moves
  // it to the root folder. A rule that applies changes and stores the entry
  // and returns, so that the caller transfers again; otherwise, and once
  // kMaximumRestarts were made, `failure` (or the rule's own error) is thrown.
  void restartAfter(std::exception_ptr failure, PendingUpload& entry, const std::string& intent, int attempt,
                    std::stop_token stop) const;
  // Makes the entry a new file in the replaced item's folder (its journaled
  // parent when the item is gone), named conflictName of its name and a
  // fresh id, marked conflict; resets the upload.
  void retargetAsConflictCopy(PendingUpload& entry, const std::string& itemID, std::stop_token stop) const;
  // True when the entry is a conflict copy (new file) outside the root
  // folder whose folder the service no longer knows: it is moved to the root
  // folder, same id and name, reset, and a journaled result (gone with the
  // folder) is dropped. Throws uploadDestination's errors.
  bool rehomeConflictCopy(PendingUpload& entry, std::stop_token stop) const;
  // Publishes the edited source as a conflict copy beside the entry's
  // original parent, under the create key of the "edited-create-replay"
  // intent, so that a repetition replays it.
  Publication republishAsConflictCopy(const PendingUpload& entry, const Manifest& edited,
                                      const std::filesystem::path& source, const UploadCallback& onProgress,
                                      std::stop_token stop) const;

  Mount mount_;
  std::filesystem::path directory_;  // Mount::readDirectory of mount_
  std::shared_ptr<Index> index_;     // never null; "workspace.sqlite" in directory_, shared with its owner
  Settings settings_;
  SyncAPI api_;
  std::optional<std::string> membershipGeneration_;  // none for a legacy location
  ProcessLock feedLock_;                             // "feed.lock" in directory_
  const EngineTestHooks* hooks_;                     // tests only; not owned; may be null
};

}  // namespace vantrel
