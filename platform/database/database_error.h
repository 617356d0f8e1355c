// DatabaseError: every failure of the SQLite access layer.
//
// SQLite's own failures keep SQLite's extended result code as the error code
// and SQLite's message; the layer's own checks (a column of another type than
// the one asked for, a wrong number of parameters, a file with migrations this
// program does not know) use the closest SQLite code with a message of ours.
// The literal SQL involved, when there is one, is in the user info under
// "sql". Bound values are never part of an error: the message SQLite gives
// does not contain them and the layer never expands a statement with them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vantrel::database {

inline constexpr std::string_view kDatabaseErrorDomain = "VantrelDatabase.DatabaseError";

class DatabaseError : public Error {
 public:
  // `extendedCode` is an SQLite (extended) result code such as SQLITE_BUSY or
  // SQLITE_CONSTRAINT_UNIQUE; `sql` is the literal statement, empty when none.
  DatabaseError(int extendedCode, std::string message, std::string_view sql = {});

  // The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  int resultCode() const noexcept { return static_cast<int>(code()) & 0xff; }
  // The extended result code; the same as code().
  int extendedResultCode() const noexcept { return static_cast<int>(code()); }
  // SQLite's message (or the layer's), without the code.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Whether a DatabaseError's code (its extended result code) says the disk
// had no room for what was written: SQLite tells ENOSPC on its files that way.
bool meansNoSpace(std::int64_t code) noexcept;

}  // namespace vantrel::database
