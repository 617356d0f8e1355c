// Statement: one prepared statement of a connection inside a transaction.
//
// Values go in only as bound parameters and come out only through typed
// column reads that check SQLite's storage class, so a column that holds
// something else than the caller expects is an error, never a silent
// conversion (no text read as 0, no NULL read as "").
//
// A Statement is obtained from a Transaction and must not outlive it. It is
// used by the thread that runs the transaction. Destroying it resets it and
// hands it back to its connection's cache for the next use of the same SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/bytes.h"
#include "platform/database/sql.h"

struct sqlite3_stmt;
struct sqlite3_value;

namespace vantrel::database {

class Connection;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool alwaysFalse = false;
template <class T>
inline constexpr bool isCharacter =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, char32_t>;
}  // namespace detail

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Rewinds the statement and binds `args` to its parameters 1..n in order;
  // their number must equal the statement's parameter count (DatabaseError
  // SQLITE_RANGE otherwise). Values are copied, so temporaries are fine.
  //   text:    std::string, std::string_view, string literals (any bytes, NUL included)
  //   BLOB:    Bytes, std::span<const std::uint8_t> (empty stays an empty blob, not NULL)
  //   INTEGER: integer types and bool (0/1); an unsigned value above INT64_MAX is refused
  //   NULL:    std::nullopt, nullptr, an empty std::optional<T>
  template <class... Args>
  Statement& bind(const Args&... args);
  // The same, but texts and BLOBs are lent rather than copied: they must stay
  // alive and unchanged until the statement is rewound or ends, which is
  // the case for a statement run and ended within the call that has the
  // values (Transaction::execute, queryValue).
  template <class... Args>
  Statement& bindLent(const Args&... args);

  // Runs the statement to its next row: true when a row is ready to read,
  // false when the statement is done. A statement with parameters must be
  // bound first. Throws DatabaseError when SQLite fails (busy after the
  // time-out, constraint, I/O, a write in a read transaction, ...).
  bool step();

  // Steps until done, discarding rows.
  void run();

  // Column `index` (0-based) of the current row as T:
  //   std::int64_t  needs INTEGER;  std::string needs TEXT;  Bytes needs BLOB;
  //   std::string_view needs TEXT and is SQLite's own copy, valid until the
  //     statement steps again, is rewound or ends (no copy for text that is
  //     only looked at);
  //   std::optional<U> is empty for NULL and reads U otherwise.
  // Any other storage class, NULL for a non-optional T, or an index out of
  // range throws DatabaseError (SQLITE_MISMATCH / SQLITE_RANGE) naming the
  // column and both types. Valid only after step() returned true.
  template <class T>
  T column(int index) const;
  // The same, for the result column named `name` (DatabaseError SQLITE_RANGE
  // when the statement has no such column).
  template <class T>
  T column(std::string_view name) const {
    return column<T>(columnIndex(name));
  }

  int columnCount() const noexcept;

 private:
  friend class Connection;
  Statement(Connection& connection, Sql sql, sqlite3_stmt* handle) noexcept;

  template <class T>
  void bindOne(int position, const T& value);
  // bind() and bindLent(): `lent` says whether texts and BLOBs are lent.
  template <class... Args>
  Statement& bindAll(bool lent, const Args&... args);
  void rewind(int argumentCount);
  void bindNull(int position);
  void bindInteger(int position, std::int64_t value);
  void bindUnsigned(int position, std::uint64_t value);
  void bindText(int position, std::string_view value);
  void bindBlob(int position, std::span<const std::uint8_t> value);
  void check(int rc) const;

  // SQLite's storage class NULL (SQLITE_NULL).
  static constexpr int kNullType = 5;
  // A column of the current row: SQLite's value and its storage class.
  struct Cell {
    sqlite3_value* value;
    int type;
  };
  // Column `index` of the current row; DatabaseError SQLITE_RANGE for an
  // index out of range.
  Cell cellAt(int index) const;
  // Column `index`, held in `cell`, as T (see column()).
  template <class T>
  T read(int index, Cell cell) const;
  std::int64_t readInteger(int index, Cell cell) const;
  std::string_view readText(int index, Cell cell) const;
  Bytes readBlob(int index, Cell cell) const;
  void checkIndex(int index) const;
  // Throws SQLITE_MISMATCH unless `actual`, the column's storage class, is `expected`.
  void expectType(int index, int actual, int expected) const;
  int columnIndex(std::string_view name) const;

  Connection* connection_;  // owner of handle_; outlives this statement
  Sql sql_;                 // the literal, for errors and the cache key
  sqlite3_stmt* handle_;    // null once moved from
  bool bound_ = false;      // bind() ran since the statement was handed out
  bool lent_ = false;       // the texts and BLOBs bound are the caller's (bindLent)
};

template <class... Args>
Statement& Statement::bind(const Args&... args) {
  return bindAll(false, args...);
}

template <class... Args>
Statement& Statement::bindLent(const Args&... args) {
  return bindAll(true, args...);
}

template <class... Args>
Statement& Statement::bindAll(bool lent, const Args&... args) {
  rewind(static_cast<int>(sizeof...(Args)));
  lent_ = lent;
  int position = 0;
  (bindOne(++position, args), ...);
  bound_ = true;
  return *this;
}

template <class T>
void Statement::bindOne(int position, const T& value) {
  if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      bindOne(position, *value);
    } else {
      bindNull(position);
    }
  } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    bindNull(position);
  } else if constexpr (std::is_same_v<T, bool>) {
    bindInteger(position, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!detail::isCharacter<T>, "bind text as a string, not a single character");
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      bindUnsigned(position, value);
    } else {
      bindInteger(position, static_cast<std::int64_t>(value));
    }
  } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
    bindBlob(position, std::span<const std::uint8_t>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    bindText(position, std::string_view(value));
  } else {
    static_assert(detail::alwaysFalse<T>, "no SQLite binding for this type");
  }
}

template <class T>
T Statement::column(int index) const {
  // The value is fetched and its storage class asked once per read: an
  // optional's NULL test and the read share them.
  const Cell cell = cellAt(index);
  if constexpr (detail::IsOptional<T>::value) {
    if (cell.type == kNullType) return std::nullopt;
    return read<typename T::value_type>(index, cell);
  } else {
    return read<T>(index, cell);
  }
}

template <class T>
T Statement::read(int index, Cell cell) const {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return readInteger(index, cell);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::string(readText(index, cell));
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return readText(index, cell);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return readBlob(index, cell);
  } else {
    static_assert(detail::alwaysFalse<T>,
                  "read std::int64_t, std::string, std::string_view, Bytes or std::optional of them");
  }
}

}  // namespace vantrel::database
