// The file, its schema and migrations, the state row, the request journals,
// and several Index objects (threads and processes) on one file.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <thread>
#include <tuple>

#include "platform/base/uuid.h"
#include "platform/database/migrator.h"
#include "sync/index/index_test_support.h"

namespace vantrel::testing {
namespace {

using database::ReadTransaction;
using database::WriteTransaction;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// (name, type, notnull, default, primary-key position) of each column.
using Column = std::tuple<std::string, std::string, std::int64_t, std::optional<std::string>, std::int64_t>;

std::vector<Column> columnsOf(database::Transaction& tx, const std::string& table) {
  // The quotes around notnull are needed because NOTNULL is an operator keyword in SQLite.
  database::Statement rows =
      tx.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", table);
  std::vector<Column> columns;
  while (rows.step()) {
    columns.emplace_back(rows.column<std::string>(0), rows.column<std::string>(1),
                         rows.column<std::int64_t>(2), rows.column<std::optional<std::string>>(3),
                         rows.column<std::int64_t>(4));
  }
  return columns;
}

// Steps the statement to its end and keeps the order of the query, so a query compared with
// ElementsAre needs its own ORDER BY.
std::vector<std::string> namesOf(database::Statement rows) {
  std::vector<std::string> names;
  while (rows.step()) names.push_back(rows.column<std::string>(0));
  return names;
}

// Sorting by position makes the comparison cover the order of the migrations as well as their
// names, and one recorded twice would make the list too long.
std::vector<std::string> migrationsOf(Index& index) {
  return index.database().read([](ReadTransaction& tx) {
    return namesOf(tx.query("SELECT identifier FROM schema_migrations ORDER BY position"));
  });
}

// In the order they are applied. The tests compare the whole list, so a new migration has to be
// added here at its place.
const std::vector<std::string> kAllMigrations = {"tolvo-v1", "vantrel-trash", "vantrel-trash-capabilities",
                                                 "vantrel-share-action"};

// Parses the text and compares it with the form that wire() writes, so another spelling of the
// same UUID that still parses is refused.
bool isLowerCaseUuid(const std::string& text) {
  const auto parsed = Uuid::parse(text);
  return parsed && parsed->wire() == text;
}

using IndexSchemaTest = IndexFixture;

TEST_F(IndexSchemaTest, NewFileHasTheSchemaAndNoState) {
  index().database().read([](ReadTransaction& tx) {
    const std::optional<std::string> none;
    // The migrator's own table is left out. The match is exact, so an additional table fails as
    // surely as a missing one.
    EXPECT_THAT(
        namesOf(tx.query("SELECT name FROM sqlite_schema WHERE type = 'table' AND name <> ? ORDER BY name",
                         "schema_migrations")),
        ElementsAre("bootstrap", "item_version", "journal", "mutation", "removal_barrier", "state",
                    "transfer"));
    EXPECT_THAT(
        columnsOf(tx, "state"),
        ElementsAre(Column{"singleton", "INTEGER", 0, none, 1}, Column{"generation", "TEXT", 1, none, 0},
                    Column{"sequence", "INTEGER", 1, none, 0}, Column{"cursor", "TEXT", 1, none, 0}));
    EXPECT_THAT(
        columnsOf(tx, "bootstrap"),
        ElementsAre(Column{"id", "TEXT", 0, none, 1}, Column{"parent", "TEXT", 0, none, 0},
                    Column{"item", "BLOB", 1, none, 0}, Column{"metadata", "INTEGER", 1, "0", 0},
                    Column{"trashed", "INTEGER", 1, "0", 0}, Column{"restored", "INTEGER", 0, none, 0}));
    // The key is the pair (id, first), at positions 1 and 2, so one item can have several rows as
    // long as each starts at a different sequence.
    EXPECT_THAT(columnsOf(tx, "item_version"),
                ElementsAre(Column{"id", "TEXT", 1, none, 1}, Column{"parent", "TEXT", 0, none, 0},
                            Column{"item", "BLOB", 1, none, 0}, Column{"first", "INTEGER", 1, none, 2},
                            Column{"last", "INTEGER", 0, none, 0}, Column{"metadata", "INTEGER", 1, "0", 0}));
    EXPECT_THAT(columnsOf(tx, "journal"),
                ElementsAre(Column{"sequence", "INTEGER", 0, none, 1}, Column{"id", "TEXT", 1, none, 0},
                            Column{"fromParent", "TEXT", 0, none, 0}, Column{"toParent", "TEXT", 0, none, 0},
                            Column{"item", "BLOB", 0, none, 0}));
    EXPECT_THAT(
        columnsOf(tx, "removal_barrier"),
        ElementsAre(Column{"id", "TEXT", 0, none, 1}, Column{"trashedVersion", "INTEGER", 0, none, 0}));
    for (const char* table : {"mutation", "transfer"}) {
      EXPECT_THAT(columnsOf(tx, table),
                  ElementsAre(Column{"intent", "TEXT", 0, none, 1}, Column{"entry", "BLOB", 1, none, 0}));
    }
    // Sorted by seqno, the names come in key order, which decides what an index can serve:
    // (parent, id, first) finds the children of one parent already ascending by id.
    constexpr database::Sql kIndexColumns = "SELECT name FROM pragma_index_info(?) ORDER BY seqno";
    EXPECT_THAT(namesOf(tx.query(kIndexColumns, "versions_parent")), ElementsAre("parent", "id", "first"));
    EXPECT_THAT(namesOf(tx.query(kIndexColumns, "journal_from")), ElementsAre("fromParent", "sequence"));
    EXPECT_THAT(namesOf(tx.query(kIndexColumns, "journal_to")), ElementsAre("toParent", "sequence"));
  });
  // Creating the schema writes no state row, so a reader of a new file gets nullopt and not an
  // anchor at sequence 0.
  EXPECT_EQ(index().database().read([&](ReadTransaction& tx) { return index().state(tx); }), std::nullopt);
  EXPECT_THAT(migrationsOf(index()), ElementsAreArray(kAllMigrations));
}

TEST_F(IndexSchemaTest, ConnectionsUseWalNormalAndTheBusyTimeOut) {
  index().database().write([](WriteTransaction& tx) {
    EXPECT_EQ(tx.queryValue<std::string>("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(tx.queryValue<std::int64_t>("PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(tx.queryValue<std::int64_t>("PRAGMA busy_timeout"), 5000);
  });
  // The busy time-out belongs to a connection and is not stored in the file, so it is checked from
  // a read transaction as well as from a write.
  index().database().read(
      [](ReadTransaction& tx) { EXPECT_EQ(tx.queryValue<std::int64_t>("PRAGMA busy_timeout"), 5000); });
}

TEST_F(IndexSchemaTest, ReopeningRunsNoMigrationAgain) {
  const Anchor anchor = install({folder("root", std::nullopt)});
  // Opened while the fixture's own Index is still open on the same folder, after a state row
  // exists whose generation a repeated migration would replace.
  Index reopened(directory());
  EXPECT_THAT(migrationsOf(reopened), ElementsAreArray(kAllMigrations));
  // The generation-renewing migrations did not run again.
  reopened.database().read([&](ReadTransaction& tx) { EXPECT_EQ(reopened.validate(anchor, tx), anchor); });
}

TEST(IndexMigrationTest, AFileFromBeforeTheTrashGetsItsColumnsAndANewGeneration) {
  database::testing::TempDir directory;
  {
    // The first schema's tables that later migrations change, with a state
    // row and a stored version, as an old program left them.
    database::Database old(directory.path() / "workspace.sqlite");
    // Running the migrator with the first migration alone also records its identifier, so opening
    // the Index below finds it done and applies just the later ones. The block closes this
    // database before that happens.
    database::Migrator(
        {database::Migration{
            "tolvo-v1",
            [](WriteTransaction& tx) {
              tx.executeScript(
                  "CREATE TABLE state (singleton INTEGER PRIMARY KEY CHECK (singleton = 1),"
                  " generation TEXT NOT NULL, sequence INTEGER NOT NULL, cursor TEXT NOT NULL);"
                  "CREATE TABLE bootstrap (id TEXT PRIMARY KEY, parent TEXT, item BLOB NOT NULL);"
                  "CREATE TABLE item_version (id TEXT NOT NULL, parent TEXT, item BLOB NOT NULL,"
                  " first INTEGER NOT NULL, last INTEGER, PRIMARY KEY (id, first));"
                  "INSERT INTO state VALUES (1, 'old-generation', 3, 'feed-cursor');");
              // The row starts at sequence 0 and has NULL as its last sequence, which makes it the
              // current version that currentItem finds at the end of the test.
              tx.execute("INSERT INTO item_version VALUES ('a', 'root', ?, 0, NULL)",
                         bytesOf(json::encodeText(folder("a", "root", 7))));
            }}})
        .migrate(old);
  }
  Index index(directory.path());
  EXPECT_THAT(migrationsOf(index), ElementsAreArray(kAllMigrations));
  index.database().read([&](ReadTransaction& tx) {
    const auto state = index.state(tx);
    ASSERT_TRUE(state);
    EXPECT_TRUE(isLowerCaseUuid(state->anchor.generation)) << state->anchor.generation;
    // The sequence and the cursor survive the migrations; the generation alone is replaced.
    EXPECT_EQ(state->anchor.sequence, 3);
    EXPECT_EQ(state->cursor, "feed-cursor");
    // The stored item has version 7, but the row is older than the metadata column and so holds
    // the column's default, 0.
    EXPECT_EQ(tx.queryValue<std::int64_t>("SELECT metadata FROM item_version WHERE id = 'a'"), 0);
    EXPECT_EQ(tx.queryValue<std::int64_t>("SELECT count(*) FROM removal_barrier"), 0);
    // The sequence 3 still matches the state row, so it is the old generation by itself that makes
    // this anchor expired.
    EXPECT_THAT(
        [&] {
          index.validate(Anchor{"old-generation", 3}, tx);
        },
        throwsSyncError(SyncError::Case::expiredAnchor));
    // History stays readable at the new generation.
    EXPECT_EQ(index.currentItem("a", tx), folder("a", "root", 7));
  });
}

TEST(IndexMigrationTest, ConcurrentOpenersOfANewFileEachApplyEveryMigrationOnce) {
  database::testing::TempDir directory;
  constexpr int kThreads = 8;
  std::atomic<int> ready = 0;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each thread counts itself in and then spins until all eight have arrived, so that the
      // constructors run at nearly the same time. Without this the first could finish migrating
      // before the last has started.
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      // An exception that left the thread function would end the whole test process through
      // std::terminate, so it is turned into a test failure here.
      try {
        Index index(directory.path());
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  Index index(directory.path());
  EXPECT_THAT(migrationsOf(index), ElementsAreArray(kAllMigrations));
}

// Forks `count` children that each run `child(i)` and exit 0 when it returns,
// 1 when it throws; meanwhile runs `parent` here. Returns the exit codes.
// SQLite connections must not cross a fork, so nothing may be open on the
// file in this process when it is called.
std::vector<int> withChildren(
    int count, const std::function<void(int)>& child, const std::function<void()>& parent = [] {}) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child must not return into the test framework, where it would run on as a second copy
      // of the test process. So every exception is caught, and _exit skips static destructors and
      // the flushing of inherited buffers. Only a throw shows in the exit code; a failed EXPECT
      // would stay in the child's memory.
      int code = 0;
      try {
        child(i);
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  // Runs after the last fork, so a connection opened by `parent` is not inherited by a child.
  parent();
  std::vector<int> codes;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1, so a crash cannot pass for the 0 of
    // success.
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

TEST(IndexMigrationTest, ConcurrentProcessesOpeningANewFileEachApplyEveryMigrationOnce) {
  database::testing::TempDir directory;
  // Six processes compete: five children and this one. Each opens its Index after the forks.
  const auto codes = withChildren(
      5, [&](int) { Index index(directory.path()); }, [&] { Index index(directory.path()); });
  EXPECT_THAT(codes, ::testing::Each(0));
  Index index(directory.path());
  EXPECT_THAT(migrationsOf(index), ElementsAreArray(kAllMigrations));
}

TEST_F(IndexSchemaTest, UpsertIntentReplacesWithinOneJournalOnly) {
  index().database().write([&](WriteTransaction& tx) {
    // The intent is the key within its table: the second write replaces the first, while the same
    // intent in the transfer table stays a row of its own.
    index().upsertIntent(JournalTable::mutation, "intent", bytesOf("first"), tx);
    index().upsertIntent(JournalTable::mutation, "intent", bytesOf("second"), tx);
    index().upsertIntent(JournalTable::transfer, "intent", bytesOf("upload"), tx);
  });
  index().database().read([](ReadTransaction& tx) {
    EXPECT_EQ(tx.queryValue<std::int64_t>("SELECT count(*) FROM mutation"), 1);
    EXPECT_EQ(tx.queryValue<Bytes>("SELECT entry FROM mutation WHERE intent = 'intent'"), bytesOf("second"));
    EXPECT_EQ(tx.queryValue<Bytes>("SELECT entry FROM transfer WHERE intent = 'intent'"), bytesOf("upload"));
  });
  EXPECT_EQ(journalTableName(JournalTable::mutation), "mutation");
  EXPECT_EQ(journalTableName(JournalTable::transfer), "transfer");
}

// Writes `count` request-journal rows "<prefix>-<n>", each in its own write.
void writeIntents(Index& index, const std::string& prefix, int count) {
  // Writers running at the same time need different prefixes, as equal intents would replace each
  // other and lower the row count. A transaction per row lets the writers interleave and contend
  // for the write lock many times.
  for (int n = 0; n < count; ++n) {
    index.database().write([&](WriteTransaction& tx) {
      index.upsertIntent(JournalTable::mutation, prefix + "-" + std::to_string(n), bytesOf("entry"), tx);
    });
  }
}

TEST_F(IndexSchemaTest, SeveralIndexObjectsInOneProcessShareTheFile) {
  Index other(directory());
  const Anchor anchor = install({folder("root", std::nullopt), folder("a", "root")});
  // The root is missing from the page because the working set covers only items that have a
  // parent.
  EXPECT_THAT(idsOf(other.page(Scope::workingSet(), anchor, std::nullopt, 10).items), ElementsAre("a"));

  // A read of one object keeps its snapshot while another object writes.
  other.database().read([&](ReadTransaction& tx) {
    // The read has made no query yet when this write commits, so the check below holds only if the
    // snapshot is taken as the transaction begins and not at its first query.
    apply({upsert(folder("b", "root"))});
    EXPECT_EQ(other.state(tx)->anchor, anchor);
  });
  // A new transaction takes a new snapshot and sees the one applied change, at sequence 1.
  EXPECT_EQ(other.database().read([&](ReadTransaction& tx) { return other.state(tx); })->anchor.sequence, 1);

  // Writers of different objects wait for each other instead of failing.
  std::thread first([&] { writeIntents(index(), "first", 100); });
  std::thread second([&] { writeIntents(other, "second", 100); });
  first.join();
  second.join();
  EXPECT_EQ(count("SELECT count(*) FROM mutation"), 200);
}

TEST(IndexProcessTest, IndexObjectsInSeveralProcessesShareTheFile) {
  database::testing::TempDir directory;
  {
    // Leaves a state row for child 0 to apply its page on, and closes the Index at the end of the
    // block, before the forks.
    Index index(directory.path());
    index.database().write([&](WriteTransaction& tx) {
      index.insertBootstrap({folder("root", std::nullopt)}, "watermark", tx);
    });
  }
  const auto codes = withChildren(
      3,
      [&](int child) {
        Index own(directory.path());
        writeIntents(own, "child" + std::to_string(child), 50);
        // One child alone applies a page, so the final cursor and item do not depend on which
        // process finishes first.
        if (child != 0) return;
        // Reading the anchor inside the same write transaction guarantees that it is still the
        // stored one when the page is applied.
        own.database().write([&](WriteTransaction& tx) {
          own.apply(ChangePage{.changes = {upsert(folder("from-child", "root"))}, .cursor = "child"},
                    own.state(tx)->anchor, tx);
        });
      },
      [&] {
        Index own(directory.path());
        writeIntents(own, "parent", 50);
      });
  EXPECT_THAT(codes, ::testing::Each(0));
  Index index(directory.path());
  index.database().read([&](ReadTransaction& tx) {
    // Three children and the parent wrote 50 rows each: 4 × 50 = 200, so no write was lost.
    EXPECT_EQ(tx.queryValue<std::int64_t>("SELECT count(*) FROM mutation"), 200);
    EXPECT_EQ(index.state(tx)->cursor, "child");
    EXPECT_EQ(index.currentItem("from-child", tx), folder("from-child", "root"));
  });
}

}  // namespace
}  // namespace vantrel::testing
