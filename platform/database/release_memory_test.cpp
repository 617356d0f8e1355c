/*
 * Measures SQLite's own heap counter around releaseWriterCache after a bulk insert, then writes
 * and reads again to show that the connection still works and the rows survive. A second test
 * calls it from within an open write, where it must return false and leave that write able to
 * commit.
 */
#include "platform/database/release_memory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "platform/database/test_support.h"

namespace vantrel::database {
namespace {

constexpr std::int64_t kRows = 20'000;
constexpr std::int64_t kMiB = 1024 * 1024;

// A bulk write of about 10 MiB of pages through a writer whose cache holds
// all of them: afterwards SQLite's heap holds those pages until released.
TEST(ReleaseWriterCacheTest, DropsTheBulkWritesPagesAndKeepsTheData) {
  testing::TempDir dir;
  Configuration configuration = testing::kWaiting;
  // A negative cache_size is in KiB, so this allows 64 MiB, well above what the test writes.
  configuration.writerSettings = "PRAGMA cache_size = -65536";
  Database database(dir.path() / "bulk.sqlite", configuration);
  // 20,000 rows of 400 characters make 8,000,000 bytes of text, about 7.6 MiB before row and page
  // overhead.
  const std::string text(400, 'x');
  database.write([&](WriteTransaction& tx) {
    tx.executeScript("CREATE TABLE bulk (id INTEGER PRIMARY KEY, text TEXT NOT NULL)");
    for (std::int64_t id = 1; id <= kRows; ++id) tx.execute("INSERT INTO bulk (id, text) VALUES (?, ?)", id, text);
  });
  // The counter covers the whole process, so the test compares two readings instead of expecting a
  // fixed value.
  const std::int64_t cached = sqlite3_memory_used();
  ASSERT_GT(cached, 8 * kMiB) << "SQLite does not count its memory, or the write did not fill the cache";

  EXPECT_TRUE(releaseWriterCache(database));

  EXPECT_LT(sqlite3_memory_used(), cached - 6 * kMiB);
  database.write([](WriteTransaction& tx) { tx.execute("UPDATE bulk SET text = 'y' WHERE id = 1"); });
  database.read([](ReadTransaction& tx) {
    EXPECT_EQ(*tx.queryValue<std::int64_t>("SELECT count(*) FROM bulk"), kRows);
    EXPECT_EQ(*tx.queryValue<std::string>("SELECT text FROM bulk WHERE id = 1"), "y");
  });
}

TEST(ReleaseWriterCacheTest, ReleasesNothingInsideAWriteOfTheSameDatabase) {
  testing::TempDir dir;
  Database database(dir.path() / "nested.sqlite", testing::kWaiting);
  database.write([&](WriteTransaction& tx) {
    tx.executeScript("CREATE TABLE kept (id INTEGER PRIMARY KEY)");
    tx.execute("INSERT INTO kept (id) VALUES (1)");
    // The failed inner call must not undo the outer write: its row is counted below.
    EXPECT_FALSE(releaseWriterCache(database));
  });
  database.read([](ReadTransaction& tx) { EXPECT_EQ(*tx.queryValue<std::int64_t>("SELECT count(*) FROM kept"), 1); });
}

}  // namespace
}  // namespace vantrel::database
