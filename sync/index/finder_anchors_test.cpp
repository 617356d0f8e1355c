/*
 * Exercises the anchor store on a real database file in a test account folder. Values go in and
 * out through the store, while a second pool on the same file counts rows, reads their raw
 * contents and moves their last-save times back. This lets the tests cover 30 days of ageing
 * without waiting, and tell a purged row from one that merely fails to read. The last test works
 * without the fixture, since it needs a folder that no store has opened yet.
 */
#include "sync/index/finder_anchors.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/database/database_error.h"
#include "sync/foundation/decoding_error.h"
#include "sync/index/finder_test_support.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;

// Calls OpenSSL directly instead of the Sha256 class the store uses, so the expected tokens do not
// come from the code under test.
Bytes sha256Of(const std::string& text) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}


// Gives each test a fresh store and a probe on its file. The member order matters: the account
// folder must exist as an object before the store takes its path, and the store must have created
// the file and table before the probe queries them.
class FinderAnchorsTest : public ::testing::Test {
 protected:
  FinderAnchorsTest() : anchors_(account_.folder()), probe_(file()) {}

  fs::path file() const { return account_.folder() / "finder-anchors.sqlite"; }

  std::int64_t rows() {
    return probe_.read([](database::ReadTransaction& tx) {
      // count(*) gives one row even for an empty table, so the optional can be dereferenced.
      return *tx.queryValue<std::int64_t>("SELECT count(*) FROM anchor");
    });
  }
  // Gives nullopt when the token has no row, which is how the tests see that a row was purged
  // without going through the store's own read.
  std::optional<std::int64_t> used(const Bytes& token) {
    return probe_.read([&](database::ReadTransaction& tx) {
      return tx.queryValue<std::int64_t>("SELECT used FROM anchor WHERE token = ?", token);
    });
  }
  std::optional<std::string> stored(const Bytes& token) {
    const auto blob = probe_.read([&](database::ReadTransaction& tx) {
      return tx.queryValue<Bytes>("SELECT position FROM anchor WHERE token = ?", token);
    });
    if (!blob) return std::nullopt;
    return std::string(textOf(*blob));
  }
  // Takes the time from SQLite, the clock that also stamps `used`, so comparisons never mix two
  // clocks.
  std::int64_t now() {
    return probe_.read([](database::ReadTransaction& tx) { return *tx.queryValue<std::int64_t>("SELECT unixepoch()"); });
  }
  // Sets the row's last save back by SQLite's date modifiers, e.g. "-31 days".
  void age(const Bytes& token, const char* days, const char* seconds = "+0 seconds") {
    // The modifiers apply in turn to the current time: "-30 days" with "+60 seconds" lands
    // 2,592,000 - 60 = 2,591,940 seconds back.
    probe_.write([&](database::WriteTransaction& tx) {
      tx.execute("UPDATE anchor SET used = unixepoch('now', ?, ?) WHERE token = ?", days, seconds, token);
    });
  }

  AccountFolder account_;
  FinderAnchors anchors_;
  database::Database probe_;  // a second pool on the same file, to look at and age rows
};

TEST_F(FinderAnchorsTest, TokenIsTheDigestOfSortedCompactJSON) {
  const FinderPosition value = position(fp::ItemIdentifier::workingSet(), {entry("w1")}, {{"w1", kAnchor}},
                                        {{"w1", uuid(kSession)}});
  const Bytes token = anchors_.save(value);

  // Keys sorted at every level, dictionary keys included; UUID values upper case.
  const std::string expected =
      R"({"accountRootProjected":true,"container":"NSFileProviderWorkingSetContainerItemIdentifier",)"
      R"("contents":{"w1":{"generation":"6a0c31a8-6d0e-4b55-9a9e-5f6c7b8d9e0f","sequence":4}},)"
      R"("entries":[{"generation":"g1","slug":"slug-w1","workspace":{"id":"w1","name":"Design","role":"editor","rootId":"root-w1"}}],)"
      R"("session":"5B1F3C2A-9D4E-4F60-8A7B-1C2D3E4F5A6B","workspaceRevisions":{"w1":"5B1F3C2A-9D4E-4F60-8A7B-1C2D3E4F5A6B"}})";
  EXPECT_EQ(stored(token), expected);
  EXPECT_EQ(token, sha256Of(expected));
  EXPECT_EQ(anchors_.read<FinderPosition>(token), value);
  // This digest has the right length, so the error must come from the missing row and not from the
  // length check.
  EXPECT_THAT([&] { anchors_.read<FinderPosition>(sha256Of("never saved")); },
              throwsSyncError(SyncError::Case::expiredAnchor));
}

TEST_F(FinderAnchorsTest, EqualValuesShareOneRowWhateverTheirBuildOrder) {
  // The two maps hold the same pairs inserted in opposite orders. Both saves must therefore
  // produce the same text, and with it the same token.
  std::map<std::string, Anchor> forward;
  forward["w1"] = kAnchor;
  forward["w2"] = Anchor{kAnchor.generation, 9};
  std::map<std::string, Anchor> backward;
  backward["w2"] = Anchor{kAnchor.generation, 9};
  backward["w1"] = kAnchor;
  const auto entries = std::vector{entry("w1"), entry("w2")};

  const Bytes first = anchors_.save(position(fp::ItemIdentifier::workingSet(), entries, forward));
  // Moves the first save well into the past. Without this, a second save that left `used` alone
  // could still pass the last check, as both saves may fall within the same second.
  age(first, "-10 days");
  const std::int64_t before = now();
  const Bytes second = anchors_.save(position(fp::ItemIdentifier::workingSet(), entries, backward));

  EXPECT_EQ(second, first);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(rows(), 1);
  // value_or(0) turns a missing row into a failed comparison instead of an invalid access.
  EXPECT_GE(used(first).value_or(0), before);  // renewed by the second save
}

TEST_F(FinderAnchorsTest, ContinuationRecordsRoundTripAndAreNotPositions) {
  // Saved first because its token serves twice: as the record's target, and below as a stored
  // position to be read under the wrong type.
  const Bytes target = anchors_.save(position(fp::ItemIdentifier::trashContainer(), {entry("w1")}));
  const ContinuationRecord record{
      sha256Of("previous"), target,
      FinderProjection::Cursor{.step = 3, .page = PagePosition{kAnchor, Scope::trash(), "item-7"}}};
  const Bytes token = anchors_.save(record);

  const auto back = anchors_.read<ContinuationRecord>(token);
  EXPECT_EQ(back.previous, record.previous);
  EXPECT_EQ(back.target, record.target);
  EXPECT_EQ(back.cursor, record.cursor);
  // A value of another type is the decoder's error, not an expired anchor.
  EXPECT_THROW(anchors_.read<ContinuationRecord>(target), DecodingError);
  // The opposite mix-up, a record read as a position, must fail in the same way.
  EXPECT_THROW(anchors_.read<FinderPosition>(token), DecodingError);
}

TEST_F(FinderAnchorsTest, TokensOfAnotherLengthNeverReachTheFile) {
  const Bytes saved = anchors_.save(position(fp::ItemIdentifier::rootContainer(), {}));
  // Without the file (and before any read kept a connection open), only a
  // query can fail with a database error.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file().string() + suffix);
  // The lengths are empty, one byte short and one byte long, the nearest misses on either side of
  // 32.
  for (const std::size_t length : {0u, 31u, 33u}) {
    SCOPED_TRACE(length);
    Bytes token = saved;
    // Shortens the saved token for 0 and 31. For 33 it keeps all 32 valid bytes and adds one, so a
    // lookup that ignored the extra byte would be noticed.
    token.resize(length, 0x5a);
    EXPECT_THAT([&] { anchors_.read<FinderPosition>(token); }, throwsSyncError(SyncError::Case::expiredAnchor));
  }
  // The counter-check: a token of the right length does reach the query and fails there, which
  // shows that the errors above came from the length check alone.
  EXPECT_THROW(anchors_.read<FinderPosition>(saved), database::DatabaseError);
}

TEST_F(FinderAnchorsTest, SavesPurgeRowsOlderThanThirtyDaysAndReadsRenewNothing) {
  const Bytes stale = anchors_.save(position(fp::ItemIdentifier::rootContainer(), {entry("stale")}));
  const Bytes due = anchors_.save(position(fp::ItemIdentifier::rootContainer(), {entry("due")}));
  age(stale, "-31 days");
  // Sits 60 seconds inside the limit, so the row survives the coming save as long as the test gets
  // there within a minute.
  age(due, "-30 days", "+60 seconds");
  const std::int64_t staleUsed = *used(stale);

  // An overdue row still reads while no save has run, and reading leaves it overdue.
  EXPECT_EQ(anchors_.read<FinderPosition>(stale).entries().front().workspace.id, "stale");
  EXPECT_EQ(used(stale), staleUsed);

  // Storing an unrelated value is what triggers the purge: it removes the 31-day-old row and keeps
  // the one just inside the limit, leaving that row and the new one.
  const Bytes fresh = anchors_.save(position(fp::ItemIdentifier::rootContainer(), {entry("fresh")}));
  EXPECT_FALSE(used(stale).has_value());
  EXPECT_THAT([&] { anchors_.read<FinderPosition>(stale); }, throwsSyncError(SyncError::Case::expiredAnchor));
  EXPECT_EQ(anchors_.read<FinderPosition>(due).entries().front().workspace.id, "due");
  EXPECT_EQ(rows(), 2);

  // Saving an overdue value again keeps it: the purge runs after the insert.
  age(fresh, "-40 days");
  // The insert moves `used` from 40 days back to now, so the delete that follows no longer matches
  // this row.
  EXPECT_EQ(anchors_.save(position(fp::ItemIdentifier::rootContainer(), {entry("fresh")})), fresh);
  EXPECT_TRUE(used(fresh).has_value());
}

TEST_F(FinderAnchorsTest, AFailedEncodingWritesNothing) {
  anchors_.save(position(fp::ItemIdentifier::rootContainer(), {}));
  // The second row is already overdue, so a purge on its own would leave one row and an insert on
  // its own would make three.
  age(anchors_.save(position(fp::ItemIdentifier::rootContainer(), {entry("old")})), "-31 days");
  // The byte 0xff cannot occur in UTF-8, so the strict dump refuses the text.
  EXPECT_ANY_THROW(anchors_.save(position(fp::ItemIdentifier::rootContainer(), {entry("w1", "g1", "\xff")})));
  EXPECT_EQ(rows(), 2);  // neither the insert nor the purge ran
}

TEST(FinderAnchorsFile, LivesInItsPrivateAccountFolderAndOutlivesTheStore) {
  AccountFolder account;
  // Makes sure that the folder found later, and its permissions, are the work of the store's
  // constructor.
  ASSERT_FALSE(fs::exists(account.folder()));
  const FinderPosition value = position(fp::ItemIdentifier::rootContainer(), {entry("w1")});
  Bytes token;
  {
    // The inner scope destroys this store before the file is opened again, so the value read at
    // the end must come from disk.
    FinderAnchors anchors(account.folder());
    token = anchors.save(value);
  }
  EXPECT_TRUE(fs::is_regular_file(account.folder() / "finder-anchors.sqlite"));
  // owner_all is mode 0700: the owner has full access, group and others have none.
  EXPECT_EQ(fs::status(account.folder()).permissions(), fs::perms::owner_all);
  FinderAnchors reopened(account.folder());
  EXPECT_EQ(reopened.read<FinderPosition>(token), value);
}

}  // namespace
}  // namespace vantrel::testing
