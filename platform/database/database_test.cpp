/*
 * Exercises Database against real SQLite files: connection settings, checkpoints, commit and
 * rollback, error contents, snapshots, and locking between threads and pools. The fixture gives
 * each test a database with an empty note table, and several tests open a second Database on the
 * same file to act as a competing pool. Where threads have to meet in a fixed order, latches and a
 * barrier hold transactions open at known points, so the outcome does not hang on timing.
 */
#include "platform/database/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <barrier>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/database/database_error.h"
#include "platform/database/test_support.h"

namespace vantrel::database {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::kWaiting;

// Takes the common base, so it serves reads and writes alike. The dereference is sound because
// count(*) yields a row even for an empty table.
std::int64_t countRows(Transaction& tx) {
  return *tx.queryValue<std::int64_t>("SELECT count(*) FROM note");
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_.write([](WriteTransaction& tx) {
      // The UNIQUE on text is what the conflict and constraint tests below run into, so texts
      // inserted by one test must differ unless a clash is wanted.
      tx.executeScript("CREATE TABLE note (id INTEGER PRIMARY KEY, text TEXT NOT NULL UNIQUE)");
    });
  }

  void insert(Database& database, const std::string& text) {
    database.write(
        [&](WriteTransaction& tx) { tx.execute("INSERT INTO note (text) VALUES (?)", text); });
  }
  std::int64_t count(Database& database) {
    return database.read([](ReadTransaction& tx) { return countRows(tx); });
  }

  // The order of these fields matters: path_ is built from dir_ and database_ from path_, and
  // destruction runs in reverse, so the database closes while dir_ still exists.
  testing::TempDir dir_;
  const std::filesystem::path path_ = dir_.path() / "notes.sqlite";
  Database database_{path_, kWaiting};
};

TEST_F(DatabaseTest, ConnectionsUseWalNormalSyncAndTheConfiguredBusyTimeout) {
  struct Case {
    Configuration configuration;
    std::int64_t busyMilliseconds;
  };
  // The default configuration must give 0 and kWaiting 5000 milliseconds, on the writer and on a
  // reader alike, since both are opened with the same busyTimeout.
  for (const Case& c : {Case{Configuration{}, 0}, Case{kWaiting, 5000}}) {
    Database database(path_, c.configuration);
    database.write([&](WriteTransaction& tx) {
      EXPECT_EQ(tx.queryValue<std::string>("PRAGMA journal_mode"), "wal");
      EXPECT_EQ(tx.queryValue<std::int64_t>("PRAGMA synchronous"), 1);  // NORMAL
      EXPECT_EQ(tx.queryValue<std::int64_t>("PRAGMA busy_timeout"), c.busyMilliseconds);
    });
    database.read([&](ReadTransaction& tx) {
      EXPECT_EQ(tx.queryValue<std::int64_t>("PRAGMA busy_timeout"), c.busyMilliseconds);
    });
  }
}

TEST_F(DatabaseTest, WriterSettingsApplyToTheWriterOnly) {
  Database database(
      path_, Configuration{.writerSettings = "PRAGMA cache_size = -4096; PRAGMA wal_autocheckpoint = 77"});
  database.write([](WriteTransaction& tx) {
    EXPECT_EQ(tx.queryValue<std::int64_t>("PRAGMA cache_size"), -4096);
    EXPECT_EQ(tx.queryValue<std::int64_t>("PRAGMA wal_autocheckpoint"), 77);
    EXPECT_EQ(tx.queryValue<std::string>("PRAGMA journal_mode"), "wal");
  });
  // Writer settings run in openWriter alone; a reader is opened without them and so keeps its own
  // cache size.
  database.read([](ReadTransaction& tx) {
    EXPECT_EQ(tx.queryValue<std::int64_t>("PRAGMA cache_size"), -2000);  // SQLite's default
  });
  EXPECT_THROW(Database(path_, Configuration{.writerSettings = "PRAGMA cache_size = ; x"}), DatabaseError);
}

TEST_F(DatabaseTest, AWriteTellsHowManyRowsItsLastStatementWrote) {
  database_.write([](WriteTransaction& tx) {
    tx.execute("INSERT INTO note (text) VALUES ('a'), ('b'), ('c')");
    EXPECT_EQ(tx.changes(), 3);
    // The row 'a' exists already, so the conflict clause skips the insert and the count drops to 0
    // instead of staying at 3.
    tx.execute("INSERT INTO note (text) VALUES ('a') ON CONFLICT DO NOTHING");
    EXPECT_EQ(tx.changes(), 0);
    tx.execute("INSERT INTO note (text) VALUES ('d') ON CONFLICT DO NOTHING");
    EXPECT_EQ(tx.changes(), 1);
    // A read in between leaves the count of the last write.
    EXPECT_EQ(countRows(tx), 4);
    EXPECT_EQ(tx.changes(), 1);
    // Of the rows a, b, c and d, all but the first match, hence 3.
    tx.execute("UPDATE note SET text = text || '!' WHERE text <> 'a'");
    EXPECT_EQ(tx.changes(), 3);
  });
}

// The write-ahead log is copied into the file by a checkpoint: by SQLite
// inside the commit that passes 1000 pages, or, with background checkpoints,
// by the pool's own thread once the log has grown by the configured pages,
// and then never inside a commit.
TEST_F(DatabaseTest, BackgroundCheckpointsCopyTheLogOffTheCommitsOfTheWriter) {
  struct Case {
    const char* name;
    std::size_t backgroundPages;
    bool copiedByTheCommit;
    bool copiedLater;
  };
  // About four rows of 1000 bytes fit a page of 4096, so 4000 rows fill some 1000 pages. With the
  // table's other pages that takes the log past SQLite's own threshold and past 64, but nowhere
  // near 1'000'000.
  const Case cases[] = {
      {"SQLite's checkpoint at commit", 0, true, true},
      {"background, log below the threshold", 1'000'000, false, false},
      {"background, log past the threshold", 64, false, true},
  };
  const std::string text(1000, 'x');
  for (const Case& c : cases) {
    // Each case has its own threshold, so naming the file after it gives every case a fresh file.
    const std::filesystem::path file = dir_.path() / (std::to_string(c.backgroundPages) + ".sqlite");
    Database database(file, Configuration{.backgroundCheckpointPages = c.backgroundPages});
    database.write([&](WriteTransaction& tx) {
      tx.executeScript("CREATE TABLE blob (data TEXT NOT NULL)");
      Statement insert = tx.prepare("INSERT INTO blob VALUES (?)");
      for (int i = 0; i < 4000; ++i) insert.bind(text).run();  // about 1000 pages of log
    });
    // The size of the inserted text alone, 4000 times 1000 bytes. The file grows to it only when a
    // checkpoint copies the log; until then the rows are in the log.
    constexpr std::uintmax_t kWritten = 4'000'000;
    EXPECT_EQ(std::filesystem::file_size(file) >= kWritten, c.copiedByTheCommit) << c.name;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls only where a copy is expected. Below the threshold copiedLater is false, so the loop
    // ends at once and the next check looks at the file as it is.
    while (std::filesystem::file_size(file) < kWritten && c.copiedLater &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(std::filesystem::file_size(file) >= kWritten, c.copiedLater) << c.name;
    // Readers combine the file with its log, so the count is the same whether or not the pages
    // have been copied.
    EXPECT_EQ(database.read([](ReadTransaction& tx) { return tx.queryValue<std::int64_t>("SELECT count(*) FROM blob"); }),
              4000)
        << c.name;
  }
}

TEST_F(DatabaseTest, AFullyDurableWriteCommitsUnderFullSyncAndLeavesTheNextWritesNormal) {
  // The setting is read inside the body because runWrite puts NORMAL back before write() returns.
  const auto synchronous = [](WriteTransaction& tx) { return *tx.queryValue<std::int64_t>("PRAGMA synchronous"); };
  EXPECT_EQ(database_.write(synchronous, Durability::full), 2);  // FULL
  EXPECT_EQ(database_.write(synchronous), 1);                    // NORMAL again
  // Takes the failure path of runWrite, which has to restore NORMAL as well; the check that
  // follows would otherwise still read 2.
  EXPECT_THROW(database_.write([](WriteTransaction&) -> int { throw std::runtime_error("refused"); }, Durability::full),
               std::runtime_error);
  EXPECT_EQ(database_.write(synchronous), 1);
}

TEST_F(DatabaseTest, AWriteCommitsWhenItsBodyReturns) {
  const std::int64_t id = database_.write([](WriteTransaction& tx) {
    tx.execute("INSERT INTO note (text) VALUES (?)", "kept");
    return *tx.queryValue<std::int64_t>("SELECT id FROM note WHERE text = ?", "kept");
  });
  EXPECT_EQ(id, 1);
  // A second pool has connections of its own, so it can count the row only if the write was really
  // committed.
  Database reopened(path_);
  EXPECT_EQ(count(reopened), 1);
}

TEST_F(DatabaseTest, AnExceptionRollsTheWholeWriteBackAndPropagatesUnchanged) {
  // A type local to the test shows that the exception arrives as thrown, not wrapped in a
  // DatabaseError.
  struct Stop : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(database_.write([](WriteTransaction& tx) {
    tx.execute("INSERT INTO note (text) VALUES (?)", "first");
    tx.execute("INSERT INTO note (text) VALUES (?)", "second");
    throw Stop("body gave up");
  }),
               Stop);
  EXPECT_EQ(count(database_), 0);
  // BEGIN IMMEDIATE fails inside an open transaction, so this insert also proves that the rollback
  // ended the previous one.
  insert(database_, "after");  // the writer is usable again
  EXPECT_EQ(count(database_), 1);
}

TEST_F(DatabaseTest, AFailingStatementRollsBackEarlierOnesAndItsErrorHidesTheValues) {
  insert(database_, "top secret value");
  try {
    database_.write([](WriteTransaction& tx) {
      tx.execute("INSERT INTO note (text) VALUES (?)", "fine");
      // Repeats the row committed above and so breaks the UNIQUE constraint, after "fine" has
      // already been inserted in the same transaction.
      tx.execute("INSERT INTO note (text) VALUES (?)", "top secret value");
    });
    FAIL() << "no error";
  } catch (const DatabaseError& error) {
    EXPECT_EQ(error.domain(), kDatabaseErrorDomain);
    // The extended code 2067 carries the primary code in its low byte: 2067 & 0xff is 19,
    // SQLITE_CONSTRAINT.
    EXPECT_EQ(error.resultCode(), SQLITE_CONSTRAINT);
    EXPECT_EQ(error.extendedResultCode(), SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(error.message(), "UNIQUE constraint failed: note.text");
    EXPECT_EQ(error.userInfo().at("sql"), "INSERT INTO note (text) VALUES (?)");
    EXPECT_THAT(error.description(), Not(HasSubstr("secret")));
  }
  // The one row is the one inserted before the failing write; "fine" went with the rollback.
  EXPECT_EQ(count(database_), 1);
}

TEST_F(DatabaseTest, SQLThatIsNotOneValidStatementIsRefused) {
  database_.write([](WriteTransaction& tx) {
    // The errors are caught inside the body, so the transaction stays open and the later
    // statements still run in it.
    try {
      tx.execute("SELEC 1");
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& error) {
      EXPECT_EQ(error.resultCode(), SQLITE_ERROR);
      EXPECT_THAT(error.message(), HasSubstr("syntax error"));
      EXPECT_EQ(error.userInfo().at("sql"), "SELEC 1");
    }
    // A second statement would otherwise be silently skipped.
    EXPECT_THROW(
        tx.execute("INSERT INTO note (text) VALUES ('a'); INSERT INTO note (text) VALUES ('b')"),
        DatabaseError);
    // This would itself fail on the UNIQUE constraint had the refused call above inserted its
    // first row.
    tx.executeScript("INSERT INTO note (text) VALUES ('a'); INSERT INTO note (text) VALUES ('b')");
    EXPECT_EQ(countRows(tx), 2);
  });
}

TEST_F(DatabaseTest, AReadCannotWrite) {
  try {
    // ReadTransaction does offer execute, so this compiles; the refusal comes from SQLite, because
    // readers are opened read-only.
    database_.read(
        [](ReadTransaction& tx) { tx.execute("INSERT INTO note (text) VALUES (?)", "x"); });
    FAIL() << "no error";
  } catch (const DatabaseError& error) {
    EXPECT_EQ(error.resultCode(), SQLITE_READONLY);
  }
  EXPECT_EQ(count(database_), 0);
}

TEST_F(DatabaseTest, AReadInsideAWriteSeesTheStateBeforeTheWrite) {
  database_.write([&](WriteTransaction& tx) {
    tx.execute("INSERT INTO note (text) VALUES (?)", "pending");
    EXPECT_EQ(countRows(tx), 1);
    // The nested read runs on a reader connection and does not take the writer mutex, so it
    // neither deadlocks on this thread nor sees the uncommitted row.
    EXPECT_EQ(count(database_), 0);
  });
  EXPECT_EQ(count(database_), 1);
}

// A read keeps the snapshot it began with, for every statement, while a writer
// (of the same pool, or of another pool on the file) commits meanwhile.
TEST_F(DatabaseTest, AReadKeepsTheSnapshotItBeganWith) {
  Database other(path_, kWaiting);
  for (Database* writer : {&database_, &other}) {
    // Gives "before 0" in the first round and "before 1" in the second, as the texts must be
    // unique; `before` is thus 1, then 2.
    insert(database_, "before " + std::to_string(writer == &other));
    const std::int64_t before = count(database_);
    std::latch readBegun(1);
    std::latch committed(1);
    std::vector<std::int64_t> seen;
    std::thread reader([&] {
      database_.read([&](ReadTransaction& tx) {
        // By now runRead has read the schema, which fixed the snapshot. If BEGIN alone came first,
        // the snapshot would start at countRows, after the commit, and include the new row.
        readBegun.count_down();
        committed.wait();
        seen.push_back(countRows(tx));  // the first statement runs after the commit
        seen.push_back(
            *tx.queryValue<std::int64_t>("SELECT count(*) FROM note WHERE text LIKE 'x%'"));
      });
    });
    readBegun.wait();
    writer->write([](WriteTransaction& tx) {
      tx.execute("INSERT INTO note (text) VALUES (?)",
                 std::string("x") + std::to_string(countRows(tx)));
    });
    committed.count_down();
    reader.join();
    // The join above makes it fine to read `seen` without a lock. The new text starts with x, so
    // the second count must be 0 in the old snapshot.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{before, 0}));
    EXPECT_EQ(count(database_), before + 1);
    // Clears the row of this round; otherwise the next snapshot would hold an x row and its second
    // count would be 1.
    database_.write(
        [](WriteTransaction& tx) { tx.execute("DELETE FROM note WHERE text LIKE 'x%'"); });
  }
}

TEST_F(DatabaseTest, ReadsRunAtTheSameTimeBeyondTheIdleReaders) {
  Database database(path_, Configuration{.busyTimeout = 5000ms, .idleReaders = 1});
  constexpr int kReaders = 4;
  // Passes only once four threads are inside their transactions together. If reads waited for each
  // other or for the single idle slot, the test would hang here.
  std::barrier allOpen(kReaders);
  // Declared after the barrier and the database, so the threads are joined before either is
  // destroyed.
  std::vector<std::jthread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      database.read([&](ReadTransaction& tx) {
        countRows(tx);
        allOpen.arrive_and_wait();  // every read is open at once
      });
    });
  }
}

TEST_F(DatabaseTest, WritesFromManyThreadsAreSerialised) {
  database_.write(
      [](WriteTransaction& tx) { tx.execute("INSERT INTO note (id, text) VALUES (1, ?)", "0"); });
  constexpr int kThreads = 8;
  constexpr int kIncrements = 25;
  {
    // The end of this scope joins all threads, so the read below sees every increment.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kIncrements; ++i) {
          // Reading and updating in one write keeps other threads from coming between the two.
          // Otherwise two of them could read the same number and lose an increment, and the total
          // would fall short of 8 * 25 = 200.
          database_.write([](WriteTransaction& tx) {
            const std::string text =
                *tx.queryValue<std::string>("SELECT text FROM note WHERE id = 1");
            tx.execute("UPDATE note SET text = ? WHERE id = 1",
                       std::to_string(std::stoi(text) + 1));
          });
        }
      });
    }
  }
  EXPECT_EQ(database_.read([](ReadTransaction& tx) {
    return *tx.queryValue<std::string>("SELECT text FROM note WHERE id = 1");
  }),
            std::to_string(kThreads * kIncrements));
}

TEST_F(DatabaseTest, AWriteInsideAWriteOnTheSameThreadIsRefusedNotDeadlocked) {
  database_.write([&](WriteTransaction& tx) {
    try {
      // The thread check in runWrite comes before the mutex is locked, so this throws instead of
      // blocking, and the outer transaction is untouched and can still commit.
      insert(database_, "inner");
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& error) {
      EXPECT_EQ(error.resultCode(), SQLITE_MISUSE);
    }
    tx.execute("INSERT INTO note (text) VALUES (?)", "outer");
  });
  EXPECT_EQ(database_.read([](ReadTransaction& tx) {
    return tx.queryValue<std::string>("SELECT text FROM note");
  }),
            "outer");
}

// Another pool's writer holds the file's write lock: without a busy time-out a
// write fails at once with SQLITE_BUSY; with one it waits and then succeeds.
TEST_F(DatabaseTest, AWriteLockedByAnotherPoolFailsAtOnceOrWaitsForTheBusyTimeout) {
  Database impatient(path_);
  Database patient(path_, kWaiting);
  std::latch holding(1);
  std::latch release(1);
  std::thread holder([&] {
    database_.write([&](WriteTransaction& tx) {
      tx.execute("INSERT INTO note (text) VALUES (?)", "holder");
      // Signalled from inside the transaction, so the file's write lock is held from here until
      // `release` opens.
      holding.count_down();
      release.wait();
    });
  });
  holding.wait();
  try {
    // Another Database has its own writer mutex, so this gets as far as BEGIN IMMEDIATE and meets
    // SQLite's file lock there, with a time-out of zero.
    insert(impatient, "impatient");
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& error) {
    EXPECT_EQ(error.resultCode(), SQLITE_BUSY);
  }
  std::thread waiter([&] { insert(patient, "patient"); });
  std::this_thread::sleep_for(
      50ms);  // let the waiter meet the lock; the outcome does not depend on it
  release.count_down();
  holder.join();
  waiter.join();
  // The rows of the holder and of the patient pool; the impatient write left nothing behind.
  EXPECT_EQ(count(database_), 2);
}

TEST_F(DatabaseTest, OpeningInAMissingFolderNamesTheFile) {
  const std::filesystem::path missing = dir_.path() / "missing" / "x.sqlite";
  try {
    // The writer is opened with the flag that creates a missing file, but SQLite does not create
    // folders, so the open fails.
    Database database(missing);
    FAIL() << "no error";
  } catch (const DatabaseError& error) {
    EXPECT_EQ(error.resultCode(), SQLITE_CANTOPEN);
    EXPECT_THAT(error.description(), HasSubstr(missing.string()));
  }
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

}  // namespace
}  // namespace vantrel::database
