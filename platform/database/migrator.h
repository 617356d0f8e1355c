// Migrator: brings a database file's schema up to date, each step once per file.
//
// A migration is a named step (an identifier and a body that runs in a write
// transaction). The file records the identifiers of the migrations applied to
// it, in order, in the table `schema_migrations` (position INTEGER PRIMARY
// KEY, identifier TEXT NOT NULL UNIQUE). Invariant: that record is always a
// prefix of the migrations, in order, of the program that wrote it.
//
// Each pending migration runs in its own BEGIN IMMEDIATE write that first
// re-reads the record and applies the migration only if it is still the next
// one, then records it. So any number of threads or processes opening the
// same (new) file at once apply each migration exactly once: the others wait
// for the write lock (the busy time-out) and then find it applied. A file
// already up to date is checked in a read, without taking the write lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/database/database.h"

namespace vantrel::database {

inline constexpr std::string_view kMigrationTable = "schema_migrations";

struct Migration {
  std::string identifier;                        // recorded in the file; never reused or renamed
  std::function<void(WriteTransaction&)> apply;  // the schema change
};

class Migrator {
 public:
  // `migrations` in the order they apply. Throws std::invalid_argument when an
  // identifier is empty or repeated, or a body is missing.
  explicit Migrator(std::vector<Migration> migrations);

  // Applies the pending migrations to `database` in order, each in its own
  // write. Throws DatabaseError SQLITE_ERROR, applying nothing, when the
  // file's record is not a prefix of this list (a newer program's migration,
  // or another order); a migration's failure propagates as thrown, with that
  // migration rolled back and the earlier ones kept.
  void migrate(Database& database) const;

 private:
  // How many migrations the file records, after checking that they are a
  // prefix of migrations_ (DatabaseError naming `path` otherwise).
  std::size_t appliedCount(Transaction& transaction, const std::filesystem::path& path) const;
  // Applies the next pending migration, if any; true once none is pending.
  bool applyNext(WriteTransaction& transaction, const std::filesystem::path& path) const;

  std::vector<Migration> migrations_;
};

}  // namespace vantrel::database
