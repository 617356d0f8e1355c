/*
 * Compares the migrations recorded in a file with the list given to the constructor, and runs the
 * ones that follow. migrate counts the recorded ones in a read and stops there if none is pending;
 * otherwise it repeats one-migration writes until applyNext returns true. Both routes depend on
 * appliedCount, which checks the whole record before any migration body runs.
 */
#include "platform/database/migrator.h"

#include <sqlite3.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/database/database_error.h"

namespace vantrel::database {

namespace {

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& reason) {
  throw DatabaseError(SQLITE_ERROR, "\"" + path.string() + "\" cannot be used: " + reason);
}

}  // namespace

Migrator::Migrator(std::vector<Migration> migrations) : migrations_(std::move(migrations)) {
  std::set<std::string_view> seen;
  for (const Migration& migration : migrations_) {
    if (migration.identifier.empty() || !migration.apply) {
      throw std::invalid_argument("a migration needs an identifier and a body");
    }
    if (!seen.insert(migration.identifier).second) {
      throw std::invalid_argument("migration \"" + migration.identifier + "\" is listed twice");
    }
  }
}

void Migrator::migrate(Database& database) const {
  const std::filesystem::path& path = database.path();
  const bool current = database.read([&](ReadTransaction& transaction) {
    return appliedCount(transaction, path) == migrations_.size();
  });
  // An empty list on a new file also ends here, since 0 equals 0, and no table is created.
  if (current) return;
  while (!database.write(
      [&](WriteTransaction& transaction) { return applyNext(transaction, path); })) {
  }
}

bool Migrator::applyNext(WriteTransaction& transaction, const std::filesystem::path& path) const {
  // Shares the transaction of the first migration, so a failure there leaves the file without this
  // table too.
  transaction.executeScript(
      "CREATE TABLE IF NOT EXISTS schema_migrations "
      "(position INTEGER PRIMARY KEY, identifier TEXT NOT NULL UNIQUE)");
  // Re-read under the write lock: another connection may have applied it since.
  const std::size_t next = appliedCount(transaction, path);
  if (next == migrations_.size()) return true;
  // In range, because appliedCount throws for a record longer than the list.
  const Migration& migration = migrations_[next];
  migration.apply(transaction);
  // Written in the body's own transaction, so the change and its record commit together or not at
  // all.
  transaction.execute("INSERT INTO schema_migrations (position, identifier) VALUES (?, ?)", next,
                      migration.identifier);
  return next + 1 == migrations_.size();
}

std::size_t Migrator::appliedCount(Transaction& transaction,
                                   const std::filesystem::path& path) const {
  // A new file has no such table and selecting from it would fail, so its existence is checked
  // first.
  const bool recorded =
      transaction
          .queryValue<std::int64_t>("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?",
                                    kMigrationTable)
          .has_value();
  if (!recorded) return 0;
  Statement rows =
      transaction.query("SELECT position, identifier FROM schema_migrations ORDER BY position");
  std::size_t count = 0;
  for (; rows.step(); ++count) {
    const std::string identifier = rows.column<std::string>(1);
    // Positions must run 0, 1, 2: rows 0 and 2 fail here when count is 1.
    if (rows.column<std::int64_t>(0) != static_cast<std::int64_t>(count)) {
      refuse(path, "its record of applied migrations has a gap before \"" + identifier + "\"");
    }
    if (count >= migrations_.size()) {
      refuse(path, "it has migration \"" + identifier +
                       "\", which this program does not know (a newer version wrote it)");
    }
    if (identifier != migrations_[count].identifier) {
      refuse(path, "its migration " + std::to_string(count + 1) + " is \"" + identifier +
                       "\" where this program has \"" + migrations_[count].identifier + "\"");
    }
  }
  return count;
}

}  // namespace vantrel::database
