// Transactions: the only way statements reach a database.
//
// A ReadTransaction runs on a read-only connection of the pool and sees one
// consistent snapshot of the file, taken when the read began, for all its
// statements, whatever commits meanwhile. A WriteTransaction runs on the
// pool's single writer connection inside BEGIN IMMEDIATE, so it holds the
// file's write lock from its start and never fails half-way for a lock
// upgrade. Database::read and Database::write create them and end them
// (COMMIT, or ROLLBACK when the body throws).
//
// Operations that work in either kind take `Transaction&`; operations that
// change the file take `WriteTransaction&`. A transaction and the statements
// it hands out belong to the thread running the body and end with it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/database/sql.h"
#include "platform/database/statement.h"

namespace vantrel::database {

class Connection;
class Database;

class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // `sql` prepared for this transaction's connection, to bind and step (for
  // loops that run one statement many times). Throws DatabaseError when the
  // SQL does not compile or holds more than one statement.
  Statement prepare(Sql sql);

  // `sql` prepared and bound with `args` (see Statement::bind), ready to step.
  template <class... Args>
  Statement query(Sql sql, const Args&... args) {
    Statement statement = prepare(sql);
    statement.bind(args...);
    return statement;
  }

  // Runs `sql` with `args` to completion, discarding any rows.
  template <class... Args>
  void execute(Sql sql, const Args&... args) {
    // The statement ends here, before `args` do: they are lent, not copied.
    Statement statement = prepare(sql);
    statement.bindLent(args...);
    statement.run();
  }

  // Column 0 of the first row as T (see Statement::column), or nothing when
  // there is no row.
  template <class T, class... Args>
  std::optional<T> queryValue(Sql sql, const Args&... args) {
    Statement statement = prepare(sql);
    statement.bindLent(args...);  // the statement ends here, before `args` do
    if (!statement.step()) return std::nullopt;
    return statement.column<T>(0);
  }

 protected:
  explicit Transaction(Connection& connection) noexcept : connection_(connection) {}
  ~Transaction() = default;

  Connection& connection_;  // lent by the Database for the transaction's life
};

class ReadTransaction final : public Transaction {
 private:
  friend class Database;
  explicit ReadTransaction(Connection& connection) noexcept : Transaction(connection) {}
};

class WriteTransaction final : public Transaction {
 public:
  // Runs a script of one or more statements without parameters (schema
  // changes, multi-statement updates). Throws DatabaseError; the write then
  // rolls back as a whole once the exception leaves the body.
  void executeScript(Sql script);

  // The rows that the transaction's last completed INSERT, UPDATE or DELETE
  // wrote: 0 for an INSERT ... ON CONFLICT DO NOTHING that met a conflict.
  std::int64_t changes() const noexcept;

 private:
  friend class Database;
  explicit WriteTransaction(Connection& connection) noexcept : Transaction(connection) {}
};

}  // namespace vantrel::database
