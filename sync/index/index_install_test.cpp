// Snapshot staging and install, change application with removal barriers,
// and the current item.
#include <tuple>

#include "platform/database/database_error.h"
#include "sync/index/index_test_support.h"

namespace vantrel::testing {
namespace {

using database::ReadTransaction;
using database::WriteTransaction;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Barrier = std::optional<std::optional<std::int64_t>>;
// Inside a Barrier this is a filled outer optional around an empty inner one: the row exists and
// holds NULL. A Barrier equal to std::nullopt means instead that the id has no barrier row.
constexpr std::optional<std::int64_t> kGone = std::nullopt;  // a NULL barrier

// (sequence, id, fromParent, toParent, has an item)
using JournalRow =
    std::tuple<std::int64_t, std::string, std::optional<std::string>, std::optional<std::string>, bool>;
// (parent, first, last, metadata)
using Version =
    std::tuple<std::optional<std::string>, std::int64_t, std::optional<std::int64_t>, std::int64_t>;

// The helpers read the tables directly rather than through the index's queries, so a test also
// sees closed versions and can tell a missing barrier row from a NULL one.
class IndexInstallTest : public IndexFixture {
 protected:
  // Rows come back in sequence order, so back() is the newest change. The item is reduced to
  // whether it is present: a removal for good has a NULL item and reads as false.
  std::vector<JournalRow> journal() {
    return index().database().read([](ReadTransaction& tx) {
      database::Statement rows = tx.query(
          "SELECT sequence, id, fromParent, toParent, item IS NOT NULL FROM journal ORDER BY sequence");
      std::vector<JournalRow> result;
      while (rows.step()) {
        result.emplace_back(rows.column<std::int64_t>(0), rows.column<std::string>(1),
                            rows.column<std::optional<std::string>>(2),
                            rows.column<std::optional<std::string>>(3), rows.column<std::int64_t>(4) == 1);
      }
      return result;
    });
  }

  // Oldest version first, closed ones included. The range is [first, last), and an empty `last`
  // marks the current version; an id whose last version was closed by a removal has none.
  std::vector<Version> versions(const std::string& id) {
    return index().database().read([&](ReadTransaction& tx) {
      database::Statement rows =
          tx.query("SELECT parent, first, last, metadata FROM item_version WHERE id = ? ORDER BY first", id);
      std::vector<Version> result;
      while (rows.step()) {
        result.emplace_back(rows.column<std::optional<std::string>>(0), rows.column<std::int64_t>(1),
                            rows.column<std::optional<std::int64_t>>(2), rows.column<std::int64_t>(3));
      }
      return result;
    });
  }

  // Overwrites the row outright, without the MAX that application uses, so a test can start from
  // any value; std::nullopt stores NULL.
  void setBarrier(const std::string& id, std::optional<std::int64_t> value) {
    index().database().write([&](WriteTransaction& tx) {
      tx.execute("INSERT OR REPLACE INTO removal_barrier VALUES (?, ?)", id, value);
    });
  }

  // Each call is one write of its own: a throw rolls back this page and leaves earlier pages
  // staged. It does not empty the staging table, so a new snapshot needs clearBootstrap first.
  void stage(const std::vector<Item>& items, const std::optional<std::string>& installing) {
    index().database().write([&](WriteTransaction& tx) { index().insertBootstrap(items, installing, tx); });
  }

  // Only SyncError counts as "not held"; a database error passes through and fails the test.
  bool holds(const Anchor& anchor) {
    return index().database().read([&](ReadTransaction& tx) {
      try {
        index().validate(anchor, tx);
        return true;
      } catch (const SyncError&) {
        return false;
      }
    });
  }
};


// ---- Install -----------------------------------------------------------------

TEST_F(IndexInstallTest, InstallReplacesHistoryUnderANewGenerationAndKeepsBarriersAndJournals) {
  const Anchor first = install({kRootFolder, folder("a", "root"), file("b", "root")}, "w1");
  EXPECT_EQ(first.sequence, 0);
  // A newer version of "a" is recorded as sequence 1, which gives the next install a journal row
  // and a closed version to discard.
  apply({upsert(folder("a", "root", 2))});
  index().database().write([&](WriteTransaction& tx) {
    index().upsertIntent(JournalTable::transfer, "intent", bytesOf("entry"), tx);
  });
  setBarrier("elsewhere", 4);

  // Two pages; "b" is missing from the new snapshot.
  index().database().write([&](WriteTransaction& tx) { index().clearBootstrap(tx); });
  stage({kRootFolder, folder("a", "root", 3)}, std::nullopt);
  EXPECT_TRUE(holds(Anchor{first.generation, 1}));  // staging alone changes no anchor
  // The watermark marks the last page, so this write stages "c" and installs both pages together.
  stage({file("c", "a")}, "w2");

  const IndexState state = current();
  EXPECT_NE(state.anchor.generation, first.generation);
  EXPECT_EQ(state.anchor.sequence, 0);
  EXPECT_EQ(state.cursor, "w2");
  EXPECT_FALSE(holds(first));
  EXPECT_THAT(journal(), IsEmpty());
  EXPECT_EQ(count("SELECT count(*) FROM bootstrap"), 0);
  // The old ranges [0, 1) and [1, NULL) of "a" are replaced by one range that starts at 0 again.
  EXPECT_THAT(versions("a"), ElementsAre(Version{"root", 0, std::nullopt, 3}));
  EXPECT_THAT(versions("c"), ElementsAre(Version{"a", 0, std::nullopt, 1}));
  EXPECT_THAT(versions("root"), ElementsAre(Version{std::nullopt, 0, std::nullopt, 1}));
  EXPECT_THAT(versions("b"), IsEmpty());
  EXPECT_EQ(barrier("b"), Barrier(kGone));  // vanished between snapshots: gone for good
  EXPECT_EQ(barrier("elsewhere"), Barrier(4));
  EXPECT_EQ(count("SELECT count(*) FROM transfer"), 1);

  // Later upserts of the vanished item are refused.
  apply({upsert(file("b", "root", 9))});
  // The install removed every version of "b", so version 9 is not stale against anything; the NULL
  // barrier alone refuses it.
  EXPECT_THAT(versions("b"), IsEmpty());
}

// The barriers are set between two installs because barriers outlive an install. None of these ids
// is current after the first one, so the second cannot mark them as vanished.
TEST_F(IndexInstallTest, InstallFilesTrashRootsUnderTheTrashAndAppliesBarriers) {
  install({kRootFolder});
  setBarrier("gone", std::nullopt);
  setBarrier("old-trash", 5);  // staged trashed at 4: hidden; at 6: shown
  setBarrier("new-trash", 5);
  setBarrier("unrestored", 5);     // staged without restore: hidden
  setBarrier("restored-late", 5);  // restore 5 is not after 5: hidden
  setBarrier("restored", 5);       // restore 8: shown, barrier MAX(5, 7)
  setBarrier("kept-high", 30);     // trashed at 30: shown, barrier stays 30

  install({kRootFolder, folder("gone", "root"), trashedUnder(folder("old-trash", "root", 4), "old-trash"),
           trashedUnder(folder("new-trash", "root", 6), "new-trash"),
           trashedUnder(file("inside", "new-trash", 6), "new-trash"), folder("unrestored", "root", 9),
           restoredAt(folder("restored-late", "root", 9), 5), restoredAt(folder("restored", "root", 9), 8),
           trashedUnder(folder("kept-high", "root", 30), "kept-high"),
           // Both trashed and restored: the trashed value wins, as in application.
           restoredAt(trashedUnder(folder("both", "root", 9), "both"), 20)});

  // An empty version list means the staged item was dropped, and a dropped item leaves its barrier
  // alone: "unrestored" is staged at 9 but stays at 5. "inside" has another item as its trash
  // root, so it keeps its real parent, yet it still gets a barrier of 6. For "both" the trashed
  // value 9 is taken, not the restore's 20 - 1 = 19.
  const struct {
    const char* id;
    std::vector<Version> versions;
    Barrier barrier;
  } cases[] = {
      {"gone", {}, kGone},
      {"old-trash", {}, 5},
      {"new-trash", {{"vantrel-trash", 0, std::nullopt, 6}}, 6},
      {"inside", {{"new-trash", 0, std::nullopt, 6}}, 6},
      {"unrestored", {}, 5},
      {"restored-late", {}, 5},
      {"restored", {{"root", 0, std::nullopt, 9}}, 7},
      {"kept-high", {{"vantrel-trash", 0, std::nullopt, 30}}, 30},
      {"both", {{"vantrel-trash", 0, std::nullopt, 9}}, 9},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(versions(row.id), row.versions);
    EXPECT_EQ(barrier(row.id), row.barrier);
  }
}

// Covers both ways to repeat an id: against an earlier page, and within one page.
TEST_F(IndexInstallTest, AnIdStagedTwiceFailsThatPageOnly) {
  const Anchor anchor = install({kRootFolder});
  index().database().write([&](WriteTransaction& tx) { index().clearBootstrap(tx); });
  stage({kRootFolder, folder("a", "root")}, std::nullopt);
  // "b" is inserted before the repeated "a" is met, so the count of 2 below also shows that the
  // rollback removed "b".
  EXPECT_THROW(stage({folder("b", "root"), folder("a", "root")}, "w2"), SyncError);
  EXPECT_EQ(count("SELECT count(*) FROM bootstrap"), 2);  // the first page stays staged
  EXPECT_EQ(current().anchor, anchor);                    // nothing installed
  EXPECT_THROW(stage({folder("c", "root"), folder("c", "root")}, "w2"), SyncError);
  EXPECT_EQ(count("SELECT count(*) FROM bootstrap"), 2);
}

// The install commits on the writer while the read is open. No query runs before it, so the test
// passes only if the read's snapshot is already fixed when the callback starts.
TEST_F(IndexInstallTest, AReadBeganBeforeAnInstallKeepsTheOldGeneration) {
  const Anchor old = install({kRootFolder, folder("a", "root")});
  index().database().read([&](ReadTransaction& tx) {
    install({kRootFolder, folder("b", "root")});
    EXPECT_EQ(index().validate(old, tx), old);
    EXPECT_THAT(idsOf(index().readPage(Scope::workingSet(), old, std::nullopt, 10, tx).items),
                ElementsAre("a"));
  });
  EXPECT_FALSE(holds(old));
}

// ---- Change application -----------------------------------------------------

TEST_F(IndexInstallTest, ApplyRecordsVersionsJournalRowsAndState) {
  const Anchor base = install({kRootFolder, folder("a", "root"), folder("b", "root"), file("f", "a")});
  // All four changes are recorded, so the sequence goes from 0 to 4. The removal of "unknown"
  // counts too, because a removal for good is recorded even when no version is stored.
  const IndexState state =
      apply({upsert(file("new", "a")),
             // Moved from a to b; the stated old parent is wrong on purpose.
             upsert(file("f", "b", 2), "stated-elsewhere"), removal("new", "a"), removal("unknown", "b")},
            "c1");
  EXPECT_EQ(state, (IndexState{{base.generation, 4}, "c1"}));
  EXPECT_EQ(current(), state);
  // `fromParent` prefers the stored parent: "f" gives "a", not the stated one. Row 4 has no stored
  // version and falls back to the stated "b"; row 1 has neither and stays NULL.
  EXPECT_THAT(journal(),
              ElementsAre(JournalRow{1, "new", std::nullopt, "a", true}, JournalRow{2, "f", "a", "b", true},
                          JournalRow{3, "new", "a", std::nullopt, false},
                          JournalRow{4, "unknown", "b", std::nullopt, false}));
  // The change at sequence 2 closes the old version and opens the new one at the same number, so
  // an anchor at 1 reads "a" as the parent and an anchor at 2 reads "b".
  EXPECT_THAT(versions("f"), ElementsAre(Version{"a", 0, 2, 1}, Version{"b", 2, std::nullopt, 2}));
  EXPECT_THAT(versions("new"), ElementsAre(Version{"a", 1, 3, 1}));
  EXPECT_EQ(barrier("new"), Barrier(kGone));
  EXPECT_EQ(barrier("unknown"), Barrier(kGone));
  EXPECT_EQ(currentItem("new"), std::nullopt);
  EXPECT_EQ(currentItem("f"), file("f", "b", 2));

  // Removed for good: every later state of the item is refused.
  apply({upsert(file("new", "a", 5))}, "c2");
  // A refused change uses no sequence number, but the cursor still moves on.
  EXPECT_EQ(current(), (IndexState{{base.generation, 4}, "c2"}));
  // And a later snapshot that still lists it drops it.
  install({kRootFolder, file("new", "a", 6)});
  EXPECT_THAT(versions("new"), IsEmpty());
}

TEST_F(IndexInstallTest, StaleAndEmptyPagesOnlyStoreTheCursor) {
  const Anchor base = install({kRootFolder, folder("a", "root", 3)});
  // An equal version is as stale as an older one: 3 against the stored 3 and 2 against 3 are both
  // skipped, so the move to "elsewhere" is not recorded.
  EXPECT_EQ(apply({upsert(folder("a", "root", 3)), upsert(folder("a", "elsewhere", 2))}, "c1"),
            (IndexState{base, "c1"}));
  EXPECT_EQ(apply({}, "c2"), (IndexState{base, "c2"}));
  EXPECT_THAT(journal(), IsEmpty());
  EXPECT_THAT(versions("a"), ElementsAre(Version{"root", 0, std::nullopt, 3}));
}

TEST_F(IndexInstallTest, TrashAndRestoreMoveTheBarrier) {
  install({kRootFolder, folder("a", "root", 8), file("f", "a", 8)});
  // "a" goes to the trash as the root of a trashed subtree.
  apply({removal("a", "root", trashedUnder(folder("a", "root", 9), "a"))});
  EXPECT_THAT(versions("a").back(), Version("vantrel-trash", 1, std::nullopt, 9));
  EXPECT_THAT(journal(), ElementsAre(JournalRow{1, "a", "root", "vantrel-trash", true}));
  EXPECT_EQ(barrier("a"), Barrier(9));
  EXPECT_TRUE(currentItem("a")->trashRootId);  // barriers do not hide the current item

  // A restore that is not after the barrier is stale; a later one is recorded.
  apply({upsert(restoredAt(folder("a", "root", 9), 9))});
  // Both checks would refuse it: restore 9 is not after barrier 9, and version 9 is not newer than
  // the stored 9.
  EXPECT_EQ(current().anchor.sequence, 1);
  apply({upsert(restoredAt(folder("a", "root", 10), 10), "vantrel-trash")});
  EXPECT_THAT(journal().back(), JournalRow(2, "a", "vantrel-trash", "root", true));
  EXPECT_EQ(barrier("a"), Barrier(9));  // MAX(9, 10 - 1)

  // A barrier never falls: an older trashed state raises nothing and is refused.
  setBarrier("f", 20);
  // Version 15 is newer than the stored 8, so only the barrier of 20 can refuse this state.
  apply({upsert(trashedUnder(file("f", "a", 15), "a"))});
  EXPECT_EQ(barrier("f"), Barrier(20));
  EXPECT_EQ(current().anchor.sequence, 2);
  apply({upsert(trashedUnder(file("f", "a", 25), "a"))});
  EXPECT_EQ(barrier("f"), Barrier(25));
  EXPECT_THAT(journal().back(), JournalRow(3, "f", "a", "a", true));  // inside the subtree: real parent
}

// A restore normally raises the barrier to one below its version. There is nothing below
// INT64_MIN, and a value wrapped round to the maximum would hide every later state.
TEST_F(IndexInstallTest, ARestoreAtTheLowestVersionDoesNotHideTheItemForGood) {
  install({kRootFolder, folder("a", "root", 4)});
  apply({upsert(restoredAt(folder("a", "root", 5), INT64_MIN))});
  EXPECT_EQ(barrier("a"), Barrier(INT64_MIN));
  // This upsert carries no restore, which an ordinary barrier would refuse, as for "unrestored"
  // above; a barrier at the minimum has to let it through.
  apply({upsert(folder("a", "root", 6))});
  EXPECT_EQ(currentItem("a")->metadataVersion, 6);
}

// The stored anchor is at sequence 1. Application needs exactly that anchor, whereas validate()
// also accepts earlier sequences of the generation, such as `base` at 0.
TEST_F(IndexInstallTest, ApplyOnAnotherAnchorFailsAndWritesNothing) {
  const Anchor base = install({kRootFolder});
  apply({upsert(folder("a", "root"))});
  const struct {
    const char* what;
    Anchor from;
  } cases[] = {
      {"one behind", base},
      {"ahead", {base.generation, 2}},
      {"another generation", {"other", 1}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    EXPECT_THAT(
        [&] {
          index().database().write([&](WriteTransaction& tx) {
            index().apply(ChangePage{.changes = {upsert(folder("b", "root"))}, .cursor = "x"}, row.from, tx);
          });
        },
        throwsSyncError(SyncError::Case::expiredAnchor));
  }
  EXPECT_EQ(current(), (IndexState{{base.generation, 1}, "cursor"}));
  EXPECT_THAT(versions("b"), IsEmpty());
}

// The check comes before any write, so a missing state row is reported and not created.
TEST_F(IndexInstallTest, ApplyWithoutAnInstallIsAnExpiredAnchor) {
  EXPECT_THAT(
      [&] {
        index().database().write([&](WriteTransaction& tx) {
          index().apply(ChangePage{.cursor = "x"}, Anchor{"g", 0}, tx);
        });
      },
      throwsSyncError(SyncError::Case::expiredAnchor));
  EXPECT_EQ(count("SELECT count(*) FROM state"), 0);
}

TEST_F(IndexInstallTest, ARemovalWhoseTrashedItemIsAnotherItemFailsTheWholePage) {
  // Recorded, "a"'s row would hold "b": reads of "a" would answer with "b",
  // and what Finder then does to "a" would reach "b".
  const Anchor base = install({kRootFolder, folder("a", "root"), folder("b", "root")});
  // "c" comes first and is already recorded when the removal throws, so its absence below proves
  // the rollback.
  EXPECT_THAT([&] { apply({upsert(folder("c", "root")), removal("a", "root", trashedUnder(folder("b", "root", 9), "b"))}); },
              throwsSyncError(SyncError::Case::invalidResponse));
  EXPECT_EQ(current(), (IndexState{base, "watermark"}));
  EXPECT_THAT(versions("c"), IsEmpty());
  // No barrier row at all, as opposed to a NULL one: the trashed state of "b" left no trace.
  EXPECT_EQ(barrier("b"), std::nullopt);
  EXPECT_EQ(currentItem("a")->id, "a");
}

TEST_F(IndexInstallTest, AChangeThatCannotBeStoredRollsBackTheWholePage) {
  const Anchor base = install({kRootFolder});
  Item broken = folder("broken", "root");
  broken.name = "\xff\xfe";  // not UTF-8: the item cannot be encoded
  // "a" is written before the encoding of "broken" fails. The error comes from the JSON layer, not
  // as a SyncError, and must undo the page all the same.
  EXPECT_ANY_THROW(apply({upsert(folder("a", "root")), upsert(broken)}, "c1"));
  EXPECT_EQ(current(), (IndexState{base, "watermark"}));
  EXPECT_THAT(journal(), IsEmpty());
  EXPECT_THAT(versions("a"), IsEmpty());
}

}  // namespace
}  // namespace vantrel::testing
