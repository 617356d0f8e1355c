// The baseline of the index benchmarks: the statements the workspace index
// runs, written straight against sqlite3, on a file whose schema the index
// made. Snapshot staging and install and change application follow the
// index's own steps statement for statement; item JSON is written with the
// index's own encoder, so both sides pay the same for it.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "platform/base/uuid.h"
#include "sync/foundation/schemas_listing.h"
#include "sync/index/compact_json.h"
#include "sync/index/index_item_rules.h"

namespace vantrel::bench::raw {

using Components::Schemas::ChangePage;
using Components::Schemas::Item;

// Row and done codes pass as well, so one check serves opening, preparing and stepping. The
// message is the connection's latest, so call this before anything else runs on `db`.
inline void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// How the baseline's log is copied into the file.
enum class Checkpoints {
  atCommit,    // SQLite's way: inside the commit that passes kCheckpointPages
  background,  // as the index does it: on a thread with a connection of its own
};

// The index's checkpoint interval, in pages of log.
constexpr int kCheckpointPages = 4096;

// One writer connection with one prepared statement per SQL text, as a
// careful hand-written client keeps them, in the file settings of the index.
class RawIndex {
 public:
  RawIndex(const std::filesystem::path& file, Checkpoints checkpoints) : file_(file) {
    check(sqlite3_open(file.c_str(), &db_), db_);
    // A negative cache_size counts KiB, so the cache is 64 MiB; journal_size_limit counts bytes,
    // here 16 MiB.
    exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000;"
         "PRAGMA cache_size = -65536; PRAGMA journal_size_limit = 16777216");
    if (checkpoints == Checkpoints::atCommit) {
      sqlite3_wal_autocheckpoint(db_, kCheckpointPages);
    } else {
      // SQLite has one log hook per connection, and its automatic checkpointing uses it too.
      // Setting this hook therefore also turns off checkpoints inside the commits.
      sqlite3_wal_hook(db_, &RawIndex::committed, this);
      checkpointer_ = std::jthread([this](std::stop_token stop) { checkpointWhenAsked(stop); });
    }
  }
  ~RawIndex() {
    // Assigning an empty jthread asks the old one to stop and joins it. This comes first, so the
    // thread has closed its own connection before the writer closes.
    checkpointer_ = {};
    // sqlite3_close refuses a connection that still has prepared statements, so they are finalized
    // before it.
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  RawIndex(const RawIndex&) = delete;
  RawIndex& operator=(const RawIndex&) = delete;

  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_); }

  // The cached statement of `sql`, reset and unbound.
  sqlite3_stmt* statement(const char* sql) {
    // A reference into the map: a new text gets a null slot, which the prepare below fills in
    // place.
    sqlite3_stmt*& cached = statements_[sql];
    if (cached == nullptr) {
      check(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &cached, nullptr), db_);
    }
    // A statement is reset when it is next asked for, not after its use. The result can be
    // ignored: it only repeats an error that `step` has already thrown.
    sqlite3_reset(cached);
    sqlite3_clear_bindings(cached);
    return cached;
  }
  // Steps `statement` once; true when it produced a row.
  bool step(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    check(rc, db_);
    return rc == SQLITE_ROW;
  }

 private:
  // Runs on the writer's thread after each commit; `frames` is the number of pages now in the log.
  static int committed(void* self, sqlite3*, const char*, int frames) {
    auto& index = *static_cast<RawIndex*>(self);
    {
      std::lock_guard lock(index.mutex_);
      // Fewer frames than were copied means the log has started over from its beginning, so the
      // old count no longer applies.
      if (frames < index.copied_) index.copied_ = 0;
      // With 4,100 frames copied, a log of 8,195 is left alone and one of 8,196 wakes the thread.
      if (frames - index.copied_ < kCheckpointPages) return SQLITE_OK;
      index.wanted_ = true;
    }
    index.asked_.notify_one();
    // Any other code would make the committing statement report an error although its commit
    // stands.
    return SQLITE_OK;
  }

  void checkpointWhenAsked(std::stop_token stop) {
    sqlite3* own = nullptr;
    check(sqlite3_open(file_.c_str(), &own), own);
    // sqlite3_open puts off reading the file; this read makes the connection find the log before
    // its first checkpoint.
    sqlite3_exec(own, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // Returns false only when a stop is requested and nothing is wanted, so a request already
        // made is still served before the thread ends.
        if (!asked_.wait(lock, stop, [this] { return wanted_; })) break;
        // Cleared before copying, so a commit that lands during the checkpoint can ask for
        // another.
        wanted_ = false;
      }
      int logged = 0;
      int copied = 0;
      // Runs without the mutex, so the commit hook never waits for the copying. A passive
      // checkpoint copies what it can without waiting for readers or the writer.
      if (sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) == SQLITE_OK) {
        std::lock_guard lock(mutex_);
        // The total copied from the current log, not just by this call, so it compares directly
        // with the hook's `frames`. After a failure the old count stays and the next commit asks
        // again.
        copied_ = copied;
      }
    }
    sqlite3_close(own);
  }

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  // Keyed by the address of the text, not its characters: pass string literals, which keep one
  // address for the whole run.
  std::map<const char*, sqlite3_stmt*> statements_;
  // Guards `wanted_` and `copied_`, which the writer's hook and the checkpoint thread share.
  std::mutex mutex_;
  std::condition_variable_any asked_;
  bool wanted_ = false;
  int copied_ = 0;
  std::jthread checkpointer_;
};

// SQLITE_STATIC makes SQLite keep the pointer, so `text` must live until the step. Pass a named
// optional: a plain string would convert to a temporary that is gone by then.
inline void bindText(sqlite3_stmt* statement, int column, const std::optional<std::string>& text) {
  if (!text) {
    sqlite3_bind_null(statement, column);
  } else {
    sqlite3_bind_text(statement, column, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
  }
}

inline void bindInteger(sqlite3_stmt* statement, int column, std::optional<std::int64_t> value) {
  if (!value) {
    sqlite3_bind_null(statement, column);
  } else {
    sqlite3_bind_int64(statement, column, *value);
  }
}

inline std::optional<std::string> filedParent(const Item& item) {
  // Only the root of a trashed tree moves to the trash. With trash root "a", item "a" is filed
  // there, while its descendant "b" keeps its own parent.
  if (item.trashRootId == item.id) return "vantrel-trash";
  return item.parentId;
}

// Runs inside the caller's transaction. `blob` and `parent` are locals because the bindings point
// into them until the step.
inline void stage(RawIndex& db, const Item& item) {
  const std::string blob = index_rules::compactJson(item);
  const std::optional<std::string> parent = filedParent(item);
  sqlite3_stmt* insert = db.statement("INSERT INTO bootstrap VALUES (?, ?, ?, ?, ?, ?)");
  sqlite3_bind_text(insert, 1, item.id.data(), static_cast<int>(item.id.size()), SQLITE_STATIC);
  bindText(insert, 2, parent);
  sqlite3_bind_blob(insert, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
  sqlite3_bind_int64(insert, 4, item.metadataVersion);
  sqlite3_bind_int(insert, 5, item.trashRootId ? 1 : 0);
  bindInteger(insert, 6, item.restoredAtVersion);
  db.step(insert);
}

// Installs the staged snapshot with `watermark` as the feed cursor.
inline void install(RawIndex& db, const std::string& watermark) {
  db.exec(index_rules::kInstallScript.text().data());  // a NUL-terminated literal
  const std::string generation = Uuid::random().wire();
  // Each install gets a new random generation and restarts the sequence at 0, from which `apply`
  // counts on.
  sqlite3_stmt* state = db.statement("INSERT OR REPLACE INTO state VALUES (1, ?, 0, ?)");
  sqlite3_bind_text(state, 1, generation.data(), static_cast<int>(generation.size()), SQLITE_STATIC);
  sqlite3_bind_text(state, 2, watermark.data(), static_cast<int>(watermark.size()), SQLITE_STATIC);
  db.step(state);
}

// The barrier row of `id`: absent without a row, nullopt inside for NULL.
inline std::optional<std::optional<std::int64_t>> barrierOf(RawIndex& db, const std::string& id) {
  sqlite3_stmt* read = db.statement("SELECT trashedVersion FROM removal_barrier WHERE id = ?");
  sqlite3_bind_text(read, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  if (!db.step(read)) return std::nullopt;
  // The typed empty value fills the outer optional. A plain nullopt would say that there is no
  // barrier at all.
  if (sqlite3_column_type(read, 0) == SQLITE_NULL) return std::optional<std::int64_t>();
  return sqlite3_column_int64(read, 0);
}

// Decides whether an incoming item may be recorded, and raises its barrier only once both the
// barrier and the version tests have passed.
inline bool admit(RawIndex& db, const Item& item) {
  if (const auto barrier = barrierOf(db, item.id)) {
    // A NULL barrier is left by a removal without an item, and refuses every later item with that
    // id.
    if (!*barrier) return false;
    // With a barrier of 5, a trashed item passes from version 5 on; one outside the trash needs a
    // restore version of at least 6, and fails without one.
    const bool visible = item.trashRootId ? item.metadataVersion >= **barrier
                                          : **barrier < item.restoredAtVersion.value_or(0);
    if (!visible) return false;
  }
  sqlite3_stmt* stale = db.statement("SELECT metadata FROM item_version WHERE id = ? AND last IS NULL");
  sqlite3_bind_text(stale, 1, item.id.data(), static_cast<int>(item.id.size()), SQLITE_STATIC);
  // An equal version is refused too, so a change delivered twice is recorded once.
  if (db.step(stale) && sqlite3_column_int64(stale, 0) >= item.metadataVersion) return false;
  std::optional<std::int64_t> raise;
  if (item.trashRootId) {
    raise = item.metadataVersion;
  } else if (item.restoredAtVersion) {
    // One less than the restore, so the item still passes its own barrier: restored at 6, it
    // stores 5, and 5 < 6.
    raise = *item.restoredAtVersion - 1;
  }
  if (raise) {
    // MAX keeps the barrier from moving back: 7 stored and 5 offered leaves 7.
    sqlite3_stmt* barrier = db.statement(
        "INSERT INTO removal_barrier VALUES (?, ?) "
        "ON CONFLICT(id) DO UPDATE SET trashedVersion = MAX(trashedVersion, excluded.trashedVersion)");
    sqlite3_bind_text(barrier, 1, item.id.data(), static_cast<int>(item.id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(barrier, 2, *raise);
    db.step(barrier);
  }
  return true;
}

inline void record(RawIndex& db, const std::string& id, const std::optional<Item>& item,
               const std::optional<std::string>& oldParent, std::int64_t sequence) {
  // Must run before the update below, which closes the very row this looks for.
  sqlite3_stmt* parent = db.statement("SELECT parent FROM item_version WHERE id = ? AND last IS NULL");
  sqlite3_bind_text(parent, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  std::optional<std::string> fromParent = oldParent;
  // The stored parent wins over the one the feed names, which serves only when there is no open
  // version or its parent is NULL.
  if (db.step(parent) && sqlite3_column_type(parent, 0) != SQLITE_NULL) {
    fromParent = reinterpret_cast<const char*>(sqlite3_column_text(parent, 0));
  }
  std::optional<std::string> toParent;
  std::string blob;
  if (item) {
    toParent = filedParent(*item);
    blob = index_rules::compactJson(*item);
  }
  // The old version ends at the same sequence where the new one starts. A removal without an item
  // leaves no open version.
  sqlite3_stmt* close = db.statement("UPDATE item_version SET last = ? WHERE id = ? AND last IS NULL");
  sqlite3_bind_int64(close, 1, sequence);
  sqlite3_bind_text(close, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  db.step(close);
  if (item) {
    sqlite3_stmt* version = db.statement("INSERT INTO item_version VALUES (?, ?, ?, ?, NULL, ?)");
    sqlite3_bind_text(version, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    bindText(version, 2, toParent);
    sqlite3_bind_blob(version, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_bind_int64(version, 4, sequence);
    sqlite3_bind_int64(version, 5, item->metadataVersion);
    db.step(version);
  }
  sqlite3_stmt* journal = db.statement("INSERT INTO journal VALUES (?, ?, ?, ?, ?)");
  sqlite3_bind_int64(journal, 1, sequence);
  sqlite3_bind_text(journal, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  bindText(journal, 3, fromParent);
  bindText(journal, 4, toParent);
  if (item) {
    sqlite3_bind_blob(journal, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(journal, 5);
  }
  db.step(journal);
}

// Expects an open transaction, so that the rows, the cursor and the sequence are committed
// together.
inline void apply(RawIndex& db, const ChangePage& page) {
  sqlite3_stmt* state = db.statement("SELECT * FROM state WHERE singleton = 1");
  if (!db.step(state)) throw std::runtime_error("no state row");
  std::int64_t sequence = sqlite3_column_int64(state, 2);
  // The number is copied out, so the read ends here instead of staying open through the page's
  // writes.
  sqlite3_reset(state);
  for (const auto& entry : page.changes) {
    std::string id;
    std::optional<Item> item;
    std::optional<std::string> oldParent;
    if (const auto* upsert = std::get_if<Components::Schemas::Upsert>(&entry)) {
      id = upsert->item.id;
      item = upsert->item;
      oldParent = upsert->oldParentId;
    } else {
      const auto& removal = std::get<Components::Schemas::Removal>(entry);
      id = removal.itemId;
      item = removal.trashedItem;
      oldParent = removal.oldParentId;
    }
    if (!item) {
      sqlite3_stmt* gone = db.statement("INSERT OR REPLACE INTO removal_barrier VALUES (?, NULL)");
      sqlite3_bind_text(gone, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      db.step(gone);
    } else if (!admit(db, *item)) {
      // A refused entry uses no sequence number: from 10, three entries with the second refused
      // become 11 and 12.
      continue;
    }
    record(db, id, item, oldParent, ++sequence);
  }
  // Runs even when every entry was refused, so the cursor still moves past the page.
  sqlite3_stmt* update = db.statement("UPDATE state SET cursor = ?, sequence = ?");
  sqlite3_bind_text(update, 1, page.cursor.data(), static_cast<int>(page.cursor.size()), SQLITE_STATIC);
  sqlite3_bind_int64(update, 2, sequence);
  db.step(update);
}

}  // namespace vantrel::bench::raw
