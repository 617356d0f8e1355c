// Index: one workspace's local history, kept in "workspace.sqlite" in the
// workspace's folder.
//
// The file holds every version of every item learned from the service, each
// tagged with the half-open range [first, last) of journal sequences during
// which it was current; a journal with one row per recorded change; removal
// barriers that keep trashed or deleted items from reappearing through stale
// data; a staging table for a snapshot being paged in; the state row
// (generation, sequence, feed cursor); and the engine's two request journals.
//
// Invariants of the file:
// - `state` has at most one row. After an install it is (new generation, 0,
//   snapshot cursor); each applied change page raises `sequence` by the changes
//   it recorded and replaces `cursor`.
// - Journal sequences run without gaps from 1 to the state's `sequence`.
// - For one id at most one version has `last` NULL and its versions' ranges do
//   not overlap; snapshot versions have `first` 0. Versions and journal rows
//   are deleted only by the next install, so every anchor of the current
//   generation with 0 <= sequence <= state.sequence reads exactly as it was.
// - Barriers only rise (by MAX) or become NULL (gone for good); barrier rows
//   and request-journal rows are never deleted.
// - Trash-container rule: an item whose `trashRootId` equals its own id is
//   filed under the parent "vantrel-trash"; every other item under its
//   `parentId` (NULL when absent).
//
// Transactions: every operation runs inside one read or write of database().
// Operations that take a transaction run inside the caller's; the ones that do
// not open one read themselves. Operations taking WriteTransaction& change the
// file; a throw inside the caller's write rolls all of it back, so state,
// versions, journal and barriers change together or not at all.
//
// Concurrency: an Index may be shared by threads (see database::Database).
// Several Index objects, in one process or several, may be open on one file;
// SQLite's file locks order their writes, and a writer waits up to 5 seconds
// for another connection's lock before failing with SQLITE_BUSY.
//
// Errors: SQLite failures throw database::DatabaseError; an item that cannot
// be encoded or a stored item that cannot be decoded throws the JSON layer's
// error; anchors and positions that do not fit throw SyncError (expiredAnchor,
// invalidPage). Nothing is written when a read throws. A negative `limit`
// breaks the caller's contract and throws std::invalid_argument.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/database/database.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/schemas_listing.h"
#include "sync/index/index_anchor.h"
#include "sync/index/index_results.h"
#include "sync/index/index_scope.h"

namespace vantrel {

// One of the engine's two request journals; the name is both the table in
// "workspace.sqlite" and the prefix of the journal's lock files.
enum class JournalTable { mutation, transfer };

// "mutation" or "transfer".
std::string_view journalTableName(JournalTable table) noexcept;

class Index final {
 public:
  // The file's name inside a workspace folder.
  static constexpr std::string_view kFileName = "workspace.sqlite";
  // The text of the invalid-response error of a snapshot whose pages do not
  // fit together.
  static constexpr const char* kSnapshotChanged = "The workspace snapshot changed during pagination.";
  // How long a connection waits for another connection's lock.
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};
  // The page size of page(_:continuing:).
  static constexpr std::int64_t kContinuedPageSize = 200;

  // Opens or creates "workspace.sqlite" in `directory` (which must exist), in
  // WAL mode with synchronous NORMAL and the busy time-out, and applies the
  // pending migrations, each once per file even with concurrent openers in
  // other threads or processes. Throws DatabaseError when the file cannot be
  // opened or a migration fails (migrations completed before it stay).
  explicit Index(const std::filesystem::path& directory);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // The pool: the engine and the projection open their reads and writes here.
  database::Database& database() noexcept { return database_; }

  // ---- State and request journals ----------------------------------------

  // The state row, or nothing before the first install.
  std::optional<IndexState> state(database::Transaction& transaction) const;

  // Stores (intent, entry) in `table`, replacing a row of the same intent.
  void upsertIntent(JournalTable table, std::string_view intent, const Bytes& entry,
                    database::WriteTransaction& transaction) const;

  // Replaces the generation of an existing state row by a new random one, so
  // that every anchor handed out before expires; no row, no change. Used by
  // migrations.
  static void renewGeneration(database::WriteTransaction& transaction);

  // ---- Snapshot install and change application ----------------------------

  // Empties the staging table; run before the first page of every snapshot.
  void clearBootstrap(database::WriteTransaction& transaction) const;

  // Stages one snapshot page. With `installing` (the snapshot's watermark,
  // passed with the last page only) it then installs the staged snapshot in
  // the same write: items current before but missing now get a NULL barrier;
  // staged items hidden by their barrier are dropped; trashed or restored
  // items raise their barrier (a row both trashed and restored takes the
  // trashed value); versions and journal are replaced by the staged items at
  // sequence 0; the state becomes (new generation, 0, installing). An id
  // already staged (in this page or an earlier one) means the listing moved
  // under the pages: SyncError::invalidResponse(kSnapshotChanged), and the
  // caller's write rolls the page back.
  void insertBootstrap(const std::vector<Components::Schemas::Item>& items,
                       const std::optional<std::string>& installing,
                       database::WriteTransaction& transaction) const;

  // Applies one change page on top of `from`, which must equal the stored
  // state's anchor (SyncError::expiredAnchor otherwise, writing nothing).
  // Records each change that its barrier and the stored version do not make
  // stale, raises barriers, stores the page's cursor and returns the new
  // state: (from.generation, from.sequence + changes recorded, page.cursor).
  // A removal whose trashed item has another id than the removal's throws
  // SyncError::invalidResponse; the caller's write then rolls the page back.
  IndexState apply(const Components::Schemas::ChangePage& page, const Anchor& from,
                   database::WriteTransaction& transaction) const;

  // The current stored version of `id`, barriers not consulted (a trashed
  // item is returned as stored), or nothing when it has none.
  std::optional<Components::Schemas::Item> currentItem(std::string_view id,
                                                       database::Transaction& transaction) const;

  // ---- Pages and change queries (each in one read of its own) --------------

  // One page of `scope` at `anchor`, after `after` (from the start when
  // absent), of at most `limit` items. `after` must have the same scope
  // and then the same anchor, else SyncError::invalidPage. Throws
  // SyncError::expiredAnchor for an anchor the index no longer holds.
  LocalPage page(const Scope& scope, const Anchor& anchor, const std::optional<PagePosition>& after,
                 std::int64_t limit);

  // The page after `continuing`, at its anchor, of kContinuedPageSize items.
  // Its scope must equal `scope` (SyncError::invalidPage otherwise).
  LocalPage page(const Scope& scope, const PagePosition& continuing);

  // What changed in `scope` after `since` up to `through` (the current anchor
  // when absent), examining at most `limit` journal rows. Throws
  // SyncError::expiredAnchor for a since the index no longer holds, or a
  // through of another generation, before since or beyond the current anchor.
  LocalChanges changes(const Scope& scope, const Anchor& since, const std::optional<Anchor>& through,
                       std::int64_t limit);

  // ---- Reads inside the caller's transaction -------------------------------

  // The anchor check: returns the current anchor; SyncError::expiredAnchor
  // when there is no state row, another generation, or a sequence below 0 or
  // beyond the stored one.
  Anchor validate(const Anchor& anchor, database::Transaction& transaction) const;

  // `children` of an id that is a file at `sequence` becomes `item` of it;
  // every other scope is returned unchanged.
  Scope resolve(const Scope& scope, std::int64_t sequence, database::Transaction& transaction) const;

  // Whether the item's current barrier lets this state of it be shown.
  bool isVisible(const Components::Schemas::Item& item, database::Transaction& transaction) const;

  // One page (see page()), without the position checks. `next` carries the
  // requested scope and anchor.
  LocalPage readPage(const Scope& scope, const Anchor& anchor, const std::optional<PagePosition>& after,
                     std::int64_t limit, database::Transaction& transaction) const;

  // Ids of every item with a parent that was live at `anchor` (only those
  // directly in the trash container when `trashOnly`), ascending, after
  // `after`, at most `limit`. Barriers are not consulted.
  std::vector<std::string> readRemovalIDs(const Anchor& anchor, const std::optional<std::string>& after,
                                          bool trashOnly, std::int64_t limit,
                                          database::Transaction& transaction) const;

  // The change query of changes(), inside the caller's read.
  LocalChanges readChanges(const Scope& scope, const Anchor& since, const std::optional<Anchor>& through,
                           std::int64_t limit, database::Transaction& transaction) const;

 private:
  database::Database database_;  // one writer and a pool of readers on "workspace.sqlite"
};

}  // namespace vantrel
