// WorkspaceSync: the sync engine of one workspace of one account on this
// computer.
//
// A value that bundles what the engine's operations need: the workspace record
// (Mount), the workspace's index ("workspace.sqlite", shared by copies), the
// workspace folder, the configuration, the service client and the catalog
// generation under which the caller holds the workspace. The File Provider
// extension builds one per request context and drops it afterwards.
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
// (content transfers, uploads and links go into files of their own beside them).
//
// Threads: the value is immutable after construction and any thread may call
// its operations at once. Blocking operations take a std::stop_token last and
// throw CancellationError when it is stopped while they wait. No SQLite
// transaction is ever open across a network request or a lock-file wait.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/manager.h"
#include "sync/account/mount.h"
#include "sync/client/retry.h"
#include "sync/client/sync_api.h"
#include "sync/engine/engine_errors.h"
#include "sync/engine/engine_test_hooks.h"
#include "sync/engine/mutation.h"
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
  // validation), and no membership generation. Creates the workspace folder
  // (Mount::readDirectory) and then opens, creates or migrates its index.
  // Throws readDirectory's SyncError::configuration (before any index file
  // exists) or POSIXError, and the index's DatabaseError.
  WorkspaceSync(const Settings& settings, const Mount& mount);

  // The engine with the caller's service client and the catalog generation
  // under which the caller holds the workspace (none for a legacy location).
  // Creates and opens as above; nothing else is created in the folder.
  WorkspaceSync(const Settings& settings, const Mount& mount, SyncAPI api,
                std::optional<std::string> membershipGeneration);

  const Mount& mount() const noexcept { return mount_; }
  Index& index() const noexcept { return *index_; }
  const std::filesystem::path& directory() const noexcept { return directory_; }
  const Settings& settings() const noexcept { return settings_; }

  // Test seam: named points inside journaled requests (see EngineTestHooks).
  // `hooks` must outlive this value; null (the default) disables them.
  void setTestHooks(const EngineTestHooks* hooks) noexcept { hooks_ = hooks; }

  // ---- Access markers and revocation (workspace_sync.cpp) -------------------

  // Throws SyncError::api(403, forbidden, "This Mac no longer has access to
  // the workspace.") when "revoked" exists (a plain existence test, no lock).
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
  Anchor synchronize(std::stop_token stop) const;

  // ---- Item reads and Finder pages (workspace_sync_reads.cpp) ---------------

  // getItem of this workspace through withRetry; every error is thrown.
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
  // "Locks" when missing. Throws the folder's POSIXError.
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
  // index. An entry that cannot be encoded throws before anything is written.
  template <class Entry>
  void storeJournalEntry(const Entry& entry, std::string_view intent) const {
    const std::string text = json::encodeText(entry);
    storeJournalBytes(Entry::kJournalTable, intent, Bytes(text.begin(), text.end()));
  }

  // Sends one write of this workspace: `attempt()` makes one attempt and
  // returns the reply; it runs through withRetry. A final SyncError::api with
  // code forbidden (any status) asks the service for the user's identity:
  // when the identity still lists this workspace, throws CocoaError 513
  // (fileWriteNoPermission); when not, the forbidden error unchanged; when
  // the identity request fails, its error. Every other error is thrown as
  // withRetry throws it. Touches neither the journal nor the markers.
  template <class Attempt>
  auto sendWritable(Attempt&& attempt, std::stop_token stop) const -> std::invoke_result_t<Attempt&> {
    try {
      return api_.withRetry(attempt, stop);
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
  // foldedForCollision, skipping `except`; none when no child collides. No
  // lock, no journal, no index.
  std::optional<Components::Schemas::Item> collidingItem(const std::string& parent, std::string_view name,
                                                         const std::optional<std::string>& except,
                                                         std::stop_token stop) const;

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

  Mount mount_;
  std::filesystem::path directory_;  // made before index_, which opens its file there
  std::shared_ptr<Index> index_;     // shared by copies of this value
  Settings settings_;
  SyncAPI api_;
  std::optional<std::string> membershipGeneration_;  // none for a legacy location
  ProcessLock feedLock_;                             // "feed.lock" in directory_
  const EngineTestHooks* hooks_ = nullptr;           // tests only; not owned
};

}  // namespace vantrel
