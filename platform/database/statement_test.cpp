/*
 * Checks statements against a real SQLite file: bound values must come back with the same storage
 * class and content, and misuse must raise DatabaseError with the right result code. Every test
 * gets a fresh folder, database and one-column table from the fixture. The value tests go through
 * roundTrip(), which stores and rereads inside one write transaction, while the others drive
 * prepare, bind, step and column directly. Expected errors are caught inside the transaction body,
 * because one that left it would end the transaction with a rollback.
 */
#include "platform/database/statement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/database/database.h"
#include "platform/database/database_error.h"
#include "platform/database/test_support.h"

namespace vantrel::database {
namespace {

using ::testing::HasSubstr;

// The leading :: matters in this namespace, where a plain `testing` finds
// vantrel::database::testing, the home of TempDir.
class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The column has no declared type, so SQLite applies no type affinity that could convert a
    // value on insert; typeof(v) then shows the storage class that was really bound.
    database_.write([](WriteTransaction& tx) { tx.executeScript("CREATE TABLE cell (v)"); });
  }

  // Stores `value` through a bound parameter and reads back its storage class
  // and the value as `Read`.
  template <class Read, class Value>
  std::pair<std::string, Read> roundTrip(const Value& value) {
    return database_.write([&](WriteTransaction& tx) {
      // Leaves the new value as the only row, so a test may call this repeatedly and the SELECT
      // needs no ordering.
      tx.execute("DELETE FROM cell");
      tx.execute("INSERT INTO cell VALUES (?)", value);
      Statement row = tx.query("SELECT typeof(v), v FROM cell");
      // EXPECT rather than ASSERT, since the ASSERT macros return void and this lambda returns a
      // pair.
      EXPECT_TRUE(row.step());
      return std::pair(row.column<std::string>(0), row.column<Read>(1));
    });
  }

  // Must stay ahead of database_: its path is used to open the file, and reverse destruction ends
  // the database before the folder is removed.
  testing::TempDir dir_;
  Database database_{dir_.path() / "cells.sqlite"};
};

TEST_F(StatementTest, TextRoundTripsByteForByteAndIsNeverSQL) {
  // The first text would end the INSERT and drop the table if it were pasted into the SQL. The
  // second needs its explicit length of 11 (3 + NUL + 6 + NUL), as the plain constructor would
  // stop at the first NUL and keep only "nul".
  const std::string texts[] = {
      "it's \"quoted\"'); DROP TABLE cell; --",
      std::string("nul\0inside\0", 11),
      "",
      "\xC3\xBC\xE2\x9C\x93 non-ASCII",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(roundTrip<std::string>(text), std::pair(std::string("text"), text));
  }
  // A default string_view has no data pointer; it must still bind empty text, not NULL.
  EXPECT_EQ(roundTrip<std::string>(std::string_view()),
            std::pair(std::string("text"), std::string()));
  // A literal arrives in bindOne as char[8] and converts to a string_view of 7 characters, without
  // the terminating NUL.
  EXPECT_EQ(roundTrip<std::string>("literal"),
            std::pair(std::string("text"), std::string("literal")));
}

TEST_F(StatementTest, BlobsRoundTripIncludingEmptyAndZeroBytes) {
  // Covers zero bytes at both ends, an empty blob that must not turn into NULL, and readable
  // characters that must still be stored as BLOB rather than TEXT.
  const Bytes blobs[] = {Bytes{0, 1, 0, 255, 0}, Bytes{}, bytesOf("{\"json\":true}")};
  for (const Bytes& blob : blobs) {
    EXPECT_EQ(roundTrip<Bytes>(blob), std::pair(std::string("blob"), blob));
  }
  const std::uint8_t raw[] = {9, 8, 7};
  EXPECT_EQ(roundTrip<Bytes>(std::span<const std::uint8_t>(raw)),
            std::pair(std::string("blob"), Bytes{9, 8, 7}));
}

TEST_F(StatementTest, IntegersRoundTripAtTheExtremes) {
  for (const std::int64_t value :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
        std::int64_t{0}, std::int64_t{-1}}) {
    EXPECT_EQ(roundTrip<std::int64_t>(value), std::pair(std::string("integer"), value));
  }
  // bool has its own branch in bindOne, ahead of the general integer one, and is stored as 1.
  EXPECT_EQ(roundTrip<std::int64_t>(true), std::pair(std::string("integer"), std::int64_t{1}));
  // 4,000,000,000 is above the 32-bit signed maximum of 2,147,483,647, so a narrowing to int would
  // come back negative. Being only 4 bytes wide, the type is widened and bound as a signed 64-bit
  // value.
  EXPECT_EQ(roundTrip<std::int64_t>(std::uint32_t{4'000'000'000}),
            std::pair(std::string("integer"), std::int64_t{4'000'000'000}));
  // The largest unsigned value that still fits; one more is refused, as
  // WrongBindingsAreRefusedBeforeAnythingRuns shows.
  EXPECT_EQ(roundTrip<std::int64_t>(std::uint64_t{std::numeric_limits<std::int64_t>::max()}),
            std::pair(std::string("integer"), std::numeric_limits<std::int64_t>::max()));
}

TEST_F(StatementTest, NullsAndOptionalsRoundTrip) {
  using OptionalText = std::optional<std::string>;
  EXPECT_EQ(roundTrip<OptionalText>(std::nullopt), std::pair(std::string("null"), OptionalText()));
  EXPECT_EQ(roundTrip<OptionalText>(nullptr), std::pair(std::string("null"), OptionalText()));
  EXPECT_EQ(roundTrip<OptionalText>(OptionalText()),
            std::pair(std::string("null"), OptionalText()));
  EXPECT_EQ(roundTrip<OptionalText>(OptionalText("x")),
            std::pair(std::string("text"), OptionalText("x")));
  using OptionalInteger = std::optional<std::int64_t>;
  // An optional that holds 0 is not empty: bindOne unwraps it and binds the integer 0, not NULL.
  EXPECT_EQ(roundTrip<OptionalInteger>(std::optional<int>(0)),
            std::pair(std::string("integer"), OptionalInteger(0)));
}

TEST_F(StatementTest, ParametersBindInOrderAndColumnsReadByName) {
  database_.write([](WriteTransaction& tx) {
    // Three different types make a swapped position visible as a mismatch error, not just as a
    // wrong value.
    Statement row =
        tx.query("SELECT ? AS first, ? AS second, ? AS third", "a", std::int64_t{2}, Bytes{3});
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.column<std::string>("first"), "a");
    EXPECT_EQ(row.column<std::int64_t>("second"), 2);
    EXPECT_EQ(row.column<Bytes>("third"), Bytes{3});
    EXPECT_FALSE(row.step());
  });
}

// Each case reads from a row that is ready, so the error can come only from the column read. The
// optional cases mark the limits of leniency: a non-NULL value of the wrong type still fails, and
// an index out of range fails before the NULL test could turn it into an empty optional.
TEST_F(StatementTest, ReadingAnotherStorageClassIsAClearError) {
  struct Case {
    Sql sql;
    std::function<void(const Statement&)> read;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"SELECT 7 AS v", [](const Statement& s) { s.column<std::string>(0); }, SQLITE_MISMATCH,
       "column 0 (\"v\") holds INTEGER where TEXT was expected"},
      {"SELECT '7' AS v", [](const Statement& s) { s.column<std::int64_t>(0); }, SQLITE_MISMATCH,
       "column 0 (\"v\") holds TEXT where INTEGER was expected"},
      {"SELECT 'json' AS v", [](const Statement& s) { s.column<Bytes>(0); }, SQLITE_MISMATCH,
       "holds TEXT where BLOB was expected"},
      {"SELECT x'00' AS v", [](const Statement& s) { s.column<std::string>(0); }, SQLITE_MISMATCH,
       "holds BLOB where TEXT was expected"},
      {"SELECT 1.5 AS v", [](const Statement& s) { s.column<std::int64_t>(0); }, SQLITE_MISMATCH,
       "holds REAL where INTEGER was expected"},
      {"SELECT NULL AS v", [](const Statement& s) { s.column<std::int64_t>(0); }, SQLITE_MISMATCH,
       "holds NULL where INTEGER was expected"},
      {"SELECT 'x' AS v", [](const Statement& s) { s.column<std::optional<std::int64_t>>(0); },
       SQLITE_MISMATCH, "holds TEXT where INTEGER was expected"},
      {"SELECT 1 AS v", [](const Statement& s) { s.column<std::int64_t>(1); }, SQLITE_RANGE,
       "column 1 is out of range: the statement has 1 columns"},
      {"SELECT NULL AS v", [](const Statement& s) { s.column<std::optional<std::string>>(1); }, SQLITE_RANGE,
       "column 1 is out of range: the statement has 1 columns"},
      {"SELECT 1 AS v", [](const Statement& s) { s.column<std::int64_t>("w"); }, SQLITE_RANGE,
       "the statement has no column \"w\""},
  };
  database_.read([&](ReadTransaction& tx) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql.text());
      Statement row = tx.query(c.sql);
      ASSERT_TRUE(row.step());
      try {
        c.read(row);
        // Reached only when the read did not throw; the loop then goes on with the next case.
        ADD_FAILURE() << "no error";
      } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), c.code);
        EXPECT_THAT(error.description(), HasSubstr(c.message));
        EXPECT_EQ(error.userInfo().at("sql"), c.sql.text());
      }
    }
  });
}

TEST_F(StatementTest, WrongBindingsAreRefusedBeforeAnythingRuns) {
  // Turns an action's outcome into a result code, with SQLITE_OK for no error. Catching here keeps
  // the surrounding transaction alive for the checks that follow.
  auto codeOf = [](const std::function<void()>& action) {
    try {
      action();
    } catch (const DatabaseError& error) {
      return error.resultCode();
    }
    return SQLITE_OK;
  };
  database_.write([&](WriteTransaction& tx) {
    EXPECT_EQ(codeOf([&] { tx.execute("INSERT INTO cell VALUES (?)"); }), SQLITE_RANGE);
    EXPECT_EQ(codeOf([&] { tx.execute("INSERT INTO cell VALUES (?)", 1, 2); }), SQLITE_RANGE);
    // 1 << 63 is 9,223,372,036,854,775,808, one above the largest signed 64-bit integer.
    EXPECT_EQ(codeOf([&] { tx.execute("INSERT INTO cell VALUES (?)", std::uint64_t{1} << 63); }),
              SQLITE_RANGE);
    // SQLite itself treats an unbound parameter as NULL and would insert a row, so the wrapper has
    // to refuse the run.
    EXPECT_EQ(codeOf([&] { tx.prepare("INSERT INTO cell VALUES (?)").run(); }), SQLITE_MISUSE);
    // Counted in the same transaction, so a row from any of the refused calls would show up here.
    EXPECT_EQ(tx.queryValue<std::int64_t>("SELECT count(*) FROM cell"), 0);
  });
}

TEST_F(StatementTest, APreparedStatementRunsAgainWithNewBindings) {
  database_.write([](WriteTransaction& tx) {
    Statement insert = tx.prepare("INSERT INTO cell VALUES (?)");
    // bind() rewinds the finished statement before it sets the new value, which lets one prepared
    // statement insert 1, 2 and 3, with the sum 6.
    for (std::int64_t value = 1; value <= 3; ++value) insert.bind(value).run();
    EXPECT_EQ(tx.queryValue<std::int64_t>("SELECT sum(v) FROM cell"), 6);
  });
}

TEST_F(StatementTest, LentValuesServeOneRunAndALaterBindingCopiesAgain) {
  database_.write([](WriteTransaction& tx) {
    Statement insert = tx.prepare("INSERT INTO cell VALUES (?)");
    {
      const std::string lent(40, 'l');
      // The run completes while `lent` is still alive, so the row is written from valid memory.
      insert.bindLent(lent).run();
    }
    {
      std::string copied(40, 'c');
      insert.bind(copied);
      copied.assign(40, 'x');  // changed before the run: the binding holds a copy
    }
    // By now `copied` has been overwritten and destroyed, so only a copy taken by bind() can yield
    // the 40 'c' characters. It also shows that the earlier bindLent() does not carry over to
    // later bindings.
    insert.run();
    Statement rows = tx.query("SELECT v FROM cell ORDER BY rowid");
    std::vector<std::string> values;
    while (rows.step()) values.push_back(rows.column<std::string>(0));
    EXPECT_EQ(values, (std::vector<std::string>{std::string(40, 'l'), std::string(40, 'c')}));
  });
}

// The cache is keyed by SQL text, so the inner query asks for a statement that is already in use.
// Sharing one handle would rewind and rebind the outer loop.
TEST_F(StatementTest, TwoLiveStatementsOfTheSameSQLAreIndependent) {
  database_.write([](WriteTransaction& tx) {
    for (int value = 1; value <= 3; ++value) tx.execute("INSERT INTO cell VALUES (?)", value);
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    // Starting at 2, the outer query yields 2 and 3, while the inner one always begins at 3, hence
    // the pairs {2, 3} and {3, 3}.
    Statement outer = tx.query("SELECT v FROM cell WHERE v >= ? ORDER BY v", 2);
    while (outer.step()) {
      Statement inner = tx.query("SELECT v FROM cell WHERE v >= ? ORDER BY v", 3);
      ASSERT_TRUE(inner.step());
      pairs.emplace_back(outer.column<std::int64_t>(0), inner.column<std::int64_t>(0));
    }
    EXPECT_EQ(pairs, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 3}, {3, 3}}));
  });
}

}  // namespace
}  // namespace vantrel::database
