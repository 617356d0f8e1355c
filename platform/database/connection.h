// Connection: one open SQLite connection and its cache of prepared statements.
//
// Part of the access layer's inside: a Database owns its connections and lends
// one to a transaction at a time, so a connection is only ever used by one
// thread at a time (it is opened without SQLite's own mutex). Code above the
// layer works with Database and transactions, not with connections.
//
// Prepared statements are cached by their SQL text, which is a literal in
// static storage (see Sql); a statement in use is out of the cache, so two
// live statements of the same SQL on one connection get separate handles.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/database/sql.h"
#include "platform/database/statement.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vantrel::database {

class Connection {
 public:
  enum class Access { readWrite, readOnly };

  // Opens the file (readWrite creates it when missing; its folder must exist)
  // with extended result codes. A statement that meets a lock held by another
  // connection retries for up to `busyTimeout` before failing with
  // SQLITE_BUSY; zero fails at once. Throws DatabaseError.
  Connection(const std::filesystem::path& path, Access access,
             std::chrono::milliseconds busyTimeout);
  // Finalizes cached statements and closes. Statements still alive keep the
  // connection open until they end (they must not, see Statement).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement for `sql`, which must hold exactly one statement (DatabaseError
  // otherwise, as for SQL that does not compile).
  Statement prepare(Sql sql);

  // Runs a script of one or more statements without parameters. Throws
  // DatabaseError at the first failing statement; earlier ones stay run.
  void executeScript(Sql script);

  // Ends an open transaction with ROLLBACK, swallowing errors: used while an
  // exception is already on its way out.
  void rollbackQuietly() noexcept;

  // After each commit, calls `hook` with the number of pages in the
  // write-ahead log, on the committing thread, instead of checkpointing at
  // commit as SQLite otherwise does. `hook` must not throw.
  void onLogCommit(std::function<void(int frames)> hook);

  // Runs one PASSIVE checkpoint of the file's write-ahead log and returns
  // how many of its pages have been copied into the file; nothing when
  // another connection is checkpointing it (SQLITE_BUSY). Throws
  // DatabaseError for any other failure.
  std::optional<std::size_t> checkpointPassively();

  // The rows that the connection's last completed INSERT, UPDATE or DELETE
  // wrote (sqlite3_changes64).
  std::int64_t changes() const noexcept;

  // Throws the DatabaseError that SQLite reports for `rc` on this connection.
  [[noreturn]] void fail(int rc, std::string_view sql) const;

 private:
  friend class Statement;
  // Takes back a reset statement for the next prepare of the same SQL.
  void recycle(std::string_view sql, sqlite3_stmt* handle) noexcept;
  sqlite3_stmt* compile(Sql sql);

  static int logCommitted(void* connection, sqlite3*, const char*, int frames) noexcept;

  sqlite3* db_ = nullptr;
  std::function<void(int)> logCommitHook_;  // see onLogCommit
  std::unordered_map<std::string_view, sqlite3_stmt*> idle_;  // prepared, reset, not in use
};

}  // namespace vantrel::database
