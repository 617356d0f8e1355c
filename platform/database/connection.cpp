/*
 * Opens one SQLite handle, compiles SQL into statements, runs scripts and checkpoints on it, and
 * turns failures into DatabaseError. A prepared handle is either lent out in a Statement or parked
 * in idle_ under its SQL text: prepare takes it out, recycle puts it back, and the destructor
 * finalizes what is parked before it closes. The keys of idle_ are views, so the SQL text has to
 * outlive its entry.
 */
#include "platform/database/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/database/database_error.h"

namespace vantrel::database {

namespace {

int openFlags(Connection::Access access) {
  const int base = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  return access == Connection::Access::readOnly ? base | SQLITE_OPEN_READONLY
                                                : base | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
}

}  // namespace

Connection::Connection(const std::filesystem::path& path, Access access,
                       std::chrono::milliseconds busyTimeout) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_, openFlags(access), nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 hands back a handle even on failure; it carries the message.
    std::string message = "cannot open \"" + path.string() +
                          "\": " + (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    // The destructor does not run when a constructor throws, so the handle is closed here, after
    // its message has been copied.
    sqlite3_close_v2(db_);
    throw DatabaseError(rc, std::move(message));
  }
  sqlite3_busy_timeout(db_, static_cast<int>(busyTimeout.count()));
}

Connection::~Connection() {
  for (auto& [sql, handle] : idle_) sqlite3_finalize(handle);
  sqlite3_close_v2(db_);
}

Statement Connection::prepare(Sql sql) {
  auto idle = idle_.find(sql.text());
  if (idle == idle_.end()) return Statement(*this, sql, compile(sql));
  sqlite3_stmt* handle = idle->second;
  idle_.erase(idle);
  return Statement(*this, sql, handle);
}

sqlite3_stmt* Connection::compile(Sql sql) {
  const std::string_view text = sql.text();
  sqlite3_stmt* handle = nullptr;
  const char* tail = nullptr;
  // The text is a NUL-terminated literal; passing its terminator saves SQLite a copy.
  int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size() + 1),
                              SQLITE_PREPARE_PERSISTENT, &handle, &tail);
  if (rc != SQLITE_OK) fail(rc, text);
  if (handle == nullptr) throw DatabaseError(SQLITE_MISUSE, "the SQL holds no statement", text);
  // Silently ignoring a second statement would hide a bug: refuse it.
  sqlite3_stmt* next = nullptr;
  // Whitespace or a comment after the statement compiles to a null handle with SQLITE_OK, so
  // "SELECT 1; " passes. "SELECT 1; SELECT 2" yields a second handle and "SELECT 1; x" an error,
  // and both are refused.
  rc = sqlite3_prepare_v2(db_, tail, -1, &next, nullptr);
  sqlite3_finalize(next);
  if (rc != SQLITE_OK || next != nullptr) {
    sqlite3_finalize(handle);
    throw DatabaseError(SQLITE_MISUSE,
                        "the SQL holds more than one statement; run scripts with executeScript",
                        text);
  }
  return handle;
}

void Connection::executeScript(Sql script) {
  const int rc = sqlite3_exec(db_, script.text().data(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, script.text());
}

void Connection::rollbackQuietly() noexcept {
  // Autocommit is off only inside a transaction. SQLite ends some failed transactions itself, and
  // then there is nothing left to roll back.
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Connection::onLogCommit(std::function<void(int frames)> hook) {
  logCommitHook_ = std::move(hook);
  sqlite3_wal_hook(db_, &Connection::logCommitted, this);
}

int Connection::logCommitted(void* connection, sqlite3*, const char*, int frames) noexcept {
  static_cast<Connection*>(connection)->logCommitHook_(frames);
  // Any other code would make the commit report an error although it has already taken place.
  return SQLITE_OK;
}

std::optional<std::size_t> Connection::checkpointPassively() {
  int logged = 0;
  int copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
  if (rc == SQLITE_OK && logged < 0) {
    // A connection finds the log at its first read; until then it has
    // nothing to checkpoint.
    executeScript("SELECT 1 FROM sqlite_schema LIMIT 1");
    rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
  }
  if (rc == SQLITE_BUSY) return std::nullopt;
  if (rc != SQLITE_OK) fail(rc, "PRAGMA wal_checkpoint(PASSIVE)");
  // SQLite reports -1 when there is no log; unclamped, that would become a huge size_t.
  return static_cast<std::size_t>(std::max(copied, 0));
}

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

void Connection::fail(int rc, std::string_view sql) const {
  throw DatabaseError(rc, sqlite3_errmsg(db_), sql);
}

void Connection::recycle(std::string_view sql, sqlite3_stmt* handle) noexcept {
  // When two statements of the same SQL were live, the first to come back is parked and the second
  // is finalized.
  if (!idle_.try_emplace(sql, handle).second) sqlite3_finalize(handle);
}

}  // namespace vantrel::database
