#include "platform/database/statement.h"

#include <sqlite3.h>

#include <limits>
#include <string>

#include "platform/database/connection.h"
#include "platform/database/database_error.h"

namespace vantrel::database {

namespace {

const char* typeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

}  // namespace

Statement::Statement(Connection& connection, Sql sql, sqlite3_stmt* handle) noexcept
    : connection_(&connection), sql_(sql), handle_(handle) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      sql_(other.sql_),
      handle_(other.handle_),
      bound_(other.bound_),
      lent_(other.lent_) {
  other.handle_ = nullptr;
}

Statement::~Statement() {
  if (handle_ == nullptr) return;
  sqlite3_reset(handle_);
  sqlite3_clear_bindings(handle_);
  connection_->recycle(sql_.text(), handle_);
}

void Statement::rewind(int argumentCount) {
  sqlite3_reset(handle_);
  // A statement handed out holds no values (it is new, or was cleared when
  // it went back to the cache) until it is bound.
  if (bound_) sqlite3_clear_bindings(handle_);
  const int expected = sqlite3_bind_parameter_count(handle_);
  if (argumentCount != expected) {
    throw DatabaseError(SQLITE_RANGE,
                        "the statement takes " + std::to_string(expected) + " parameters, " +
                            std::to_string(argumentCount) + " were bound",
                        sql_.text());
  }
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) connection_->fail(rc, sql_.text());
}

void Statement::bindNull(int position) { check(sqlite3_bind_null(handle_, position)); }

void Statement::bindInteger(int position, std::int64_t value) {
  check(sqlite3_bind_int64(handle_, position, value));
}

void Statement::bindUnsigned(int position, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw DatabaseError(SQLITE_RANGE,
                        "parameter " + std::to_string(position) +
                            " is an unsigned value too large for a signed 64-bit integer",
                        sql_.text());
  }
  bindInteger(position, static_cast<std::int64_t>(value));
}

void Statement::bindText(int position, std::string_view value) {
  // A null pointer would bind NULL: empty text must stay text.
  const char* data = value.data() != nullptr ? value.data() : "";
  check(sqlite3_bind_text64(handle_, position, data, value.size(), lent_ ? SQLITE_STATIC : SQLITE_TRANSIENT,
                            SQLITE_UTF8));
}

void Statement::bindBlob(int position, std::span<const std::uint8_t> value) {
  // A null pointer would bind NULL: an empty blob must stay a blob.
  static const std::uint8_t empty = 0;
  const void* data = value.data() != nullptr ? value.data() : &empty;
  check(sqlite3_bind_blob64(handle_, position, data, value.size(), lent_ ? SQLITE_STATIC : SQLITE_TRANSIENT));
}

bool Statement::step() {
  if (!bound_ && sqlite3_bind_parameter_count(handle_) > 0) {
    throw DatabaseError(SQLITE_MISUSE, "the statement was stepped before its parameters were bound",
                        sql_.text());
  }
  const int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  connection_->fail(rc, sql_.text());
}

void Statement::run() {
  while (step()) {
  }
}

int Statement::columnCount() const noexcept { return sqlite3_column_count(handle_); }

int Statement::columnIndex(std::string_view name) const {
  for (int index = 0; index < columnCount(); ++index) {
    if (name == sqlite3_column_name(handle_, index)) return index;
  }
  throw DatabaseError(SQLITE_RANGE, "the statement has no column \"" + std::string(name) + "\"",
                      sql_.text());
}

Statement::Cell Statement::cellAt(int index) const {
  static_assert(kNullType == SQLITE_NULL);
  checkIndex(index);
  // The value stays SQLite's, valid until the statement steps or is reset;
  // it is read directly, one call per column for its fetch. SQLite leaves
  // guarding such a value to the caller: a connection is opened without a
  // mutex, and a Statement is used by the one thread that runs its
  // transaction, so no other thread touches the connection meanwhile.
  sqlite3_value* value = sqlite3_column_value(handle_, index);
  return {value, sqlite3_value_type(value)};
}

void Statement::checkIndex(int index) const {
  if (index >= 0 && index < columnCount()) return;
  throw DatabaseError(SQLITE_RANGE,
                      "column " + std::to_string(index) + " is out of range: the statement has " +
                          std::to_string(columnCount()) + " columns",
                      sql_.text());
}

void Statement::expectType(int index, int actual, int expected) const {
  if (actual == expected) return;
  throw DatabaseError(SQLITE_MISMATCH,
                      "column " + std::to_string(index) + " (\"" +
                          sqlite3_column_name(handle_, index) + "\") holds " + typeName(actual) +
                          " where " + typeName(expected) + " was expected",
                      sql_.text());
}

std::int64_t Statement::readInteger(int index, Cell cell) const {
  expectType(index, cell.type, SQLITE_INTEGER);
  return sqlite3_value_int64(cell.value);
}

std::string_view Statement::readText(int index, Cell cell) const {
  expectType(index, cell.type, SQLITE_TEXT);
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(cell.value));
  const int size = sqlite3_value_bytes(cell.value);
  return data != nullptr ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

Bytes Statement::readBlob(int index, Cell cell) const {
  expectType(index, cell.type, SQLITE_BLOB);
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(cell.value));
  const int size = sqlite3_value_bytes(cell.value);
  return data != nullptr ? Bytes(data, data + size) : Bytes();
}

}  // namespace vantrel::database
