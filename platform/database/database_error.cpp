/*
 * Builds the description and user info of a DatabaseError and recognises the code of a full disk.
 */
#include "platform/database/database_error.h"

#include <sqlite3.h>

#include <map>
#include <utility>

namespace vantrel::database {

namespace {

std::string describe(int extendedCode, const std::string& message) {
  return message + " (" + sqlite3_errstr(extendedCode) + ", SQLite code " +
         std::to_string(extendedCode) + ")";
}

std::map<std::string, std::string> userInfoFor(std::string_view sql) {
  if (sql.empty()) return {};
  return {{"sql", std::string(sql)}};
}

}  // namespace

DatabaseError::DatabaseError(int extendedCode, std::string message, std::string_view sql)
    : Error(std::string(kDatabaseErrorDomain), extendedCode, describe(extendedCode, message),
            userInfoFor(sql)),
      message_(std::move(message)) {}

// The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE, 778, gives 10 and does
// not match, while SQLITE_FULL, 13, does.
bool meansNoSpace(std::int64_t code) noexcept { return (code & 0xff) == SQLITE_FULL; }

}  // namespace vantrel::database
