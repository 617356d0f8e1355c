// Opening the index, its schema and migrations, the state row and the request
// journals.
#include "sync/index/index.h"

#include <stdexcept>

#include "platform/base/uuid.h"
#include "platform/database/migrator.h"

namespace vantrel {

namespace {

using database::Migration;
using database::Transaction;
using database::WriteTransaction;

// The first schema.
void createSchema(WriteTransaction& transaction) {
  transaction.executeScript(
      "CREATE TABLE state (singleton INTEGER PRIMARY KEY CHECK (singleton = 1),"
      " generation TEXT NOT NULL, sequence INTEGER NOT NULL, cursor TEXT NOT NULL);"
      "CREATE TABLE bootstrap (id TEXT PRIMARY KEY, parent TEXT, item BLOB NOT NULL);"
      "CREATE TABLE item_version (id TEXT NOT NULL, parent TEXT, item BLOB NOT NULL,"
      " first INTEGER NOT NULL, last INTEGER, PRIMARY KEY (id, first));"
      "CREATE INDEX versions_parent ON item_version(parent, id, first);"
      "CREATE TABLE journal (sequence INTEGER PRIMARY KEY, id TEXT NOT NULL,"
      " fromParent TEXT, toParent TEXT, item BLOB);"
      "CREATE INDEX journal_from ON journal(fromParent, sequence);"
      "CREATE INDEX journal_to ON journal(toParent, sequence);"
      "CREATE TABLE mutation (intent TEXT PRIMARY KEY, entry BLOB NOT NULL);"
      "CREATE TABLE transfer (intent TEXT PRIMARY KEY, entry BLOB NOT NULL);");
}

// Trash support: the staged and stored columns the barriers are checked
// against, and the barriers themselves. Versions stored before read metadata 0.
void addTrashSupport(WriteTransaction& transaction) {
  transaction.executeScript(
      "ALTER TABLE bootstrap ADD COLUMN metadata INTEGER NOT NULL DEFAULT 0;"
      "ALTER TABLE bootstrap ADD COLUMN trashed INTEGER NOT NULL DEFAULT 0;"
      "ALTER TABLE bootstrap ADD COLUMN restored INTEGER;"
      "ALTER TABLE item_version ADD COLUMN metadata INTEGER NOT NULL DEFAULT 0;"
      "CREATE TABLE removal_barrier (id TEXT PRIMARY KEY, trashedVersion INTEGER);");
}

// Identifiers are recorded in the file: never rename or reorder them. The last
// two change no schema: they expire every anchor handed out before them, so
// the system enumerates again and sees what the items present now (trash
// capabilities, the share action); cursor and history stay.
const database::Migrator& migrator() {
  static const database::Migrator instance({
      Migration{"tolvo-v1", createSchema},
      Migration{"vantrel-trash", addTrashSupport},
      Migration{"vantrel-trash-capabilities", Index::renewGeneration},
      Migration{"vantrel-share-action", Index::renewGeneration},
  });
  return instance;
}

database::Configuration configuration() {
  database::Configuration settings;
  settings.busyTimeout = Index::kBusyTimeout;
  // Writer settings for a large first sync; they belong to this connection
  // alone, so other connections and processes on the file keep their own.
  // A snapshot install writes every item into the staging table, then into
  // the versions and both version indexes, in one write: about 64 MiB of
  // pages for 100,000 items. With SQLite's 2 MiB cache the writer spills
  // those pages into the log mid-write and reads them back. The cache only
  // grows as pages are touched, and the engine empties it once an install
  // has committed (database::releaseWriterCache). A log that grew during a
  // long burst of writes is cut back to 16 MiB once a checkpoint lets it
  // start over.
  settings.writerSettings = "PRAGMA cache_size = -65536; PRAGMA journal_size_limit = 16777216";
  // Copying the log into the file, with its two syncs, is most of what a
  // large install or a long change feed writes besides the log itself. It
  // runs on the pool's checkpoint thread, every 16 MiB of log, while the
  // writer goes on; commits stay as durable as with synchronous NORMAL.
  settings.backgroundCheckpointPages = 4096;
  return settings;
}

}  // namespace

std::string_view journalTableName(JournalTable table) noexcept {
  return table == JournalTable::mutation ? "mutation" : "transfer";
}

Index::Index(const std::filesystem::path& directory) : database_(directory / kFileName, configuration()) {
  migrator().migrate(database_);
}

std::optional<IndexState> Index::state(Transaction& transaction) const {
  database::Statement row = transaction.query("SELECT * FROM state WHERE singleton = 1");
  if (!row.step()) return std::nullopt;
  return IndexState{
      .anchor = {.generation = row.column<std::string>("generation"),
                 .sequence = row.column<std::int64_t>("sequence")},
      .cursor = row.column<std::string>("cursor"),
  };
}

void Index::upsertIntent(JournalTable table, std::string_view intent, const Bytes& entry,
                         WriteTransaction& transaction) const {
  // The table name comes only from the enumeration, as one of two literals.
  const database::Sql sql = table == JournalTable::mutation
                                ? database::Sql("INSERT OR REPLACE INTO mutation VALUES (?, ?)")
                                : database::Sql("INSERT OR REPLACE INTO transfer VALUES (?, ?)");
  transaction.execute(sql, intent, entry);
}

void Index::renewGeneration(WriteTransaction& transaction) {
  transaction.execute("UPDATE state SET generation = ?", Uuid::random().wire());
}

}  // namespace vantrel
