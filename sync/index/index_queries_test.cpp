// Pages, removal ids and change queries at explicit anchors.
#include <atomic>
#include <thread>

#include "sync/index/index_test_support.h"

namespace vantrel::testing {
namespace {

using database::ReadTransaction;
using database::WriteTransaction;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;


// root
// ├── A: f (file), g, h, k
// ├── B: x
// └── in the trash: t, with t/inside
class IndexQueriesTest : public IndexFixture {
 protected:
  // Runs queries against one small tree, installed as a snapshot whose anchor at sequence 0 is
  // base(). Tests about moves, deletions and trashing call applyHistory first, which adds journal
  // rows 1 to 9, so that at(n) names the state after row n. They then read the same scope at old
  // and new anchors and compare ids. The number given last to a file or folder is its metadata
  // version, which decides whether a barrier hides it.
  IndexQueriesTest()
      : base_(install({kRootFolder, folder("A", "root"), folder("B", "root"), file("f", "A"), file("g", "A"),
                       file("h", "A"), file("k", "A"), file("x", "B"),
                       trashedUnder(folder("t", "root", 4), "t"),
                       trashedUnder(file("inside", "t", 4), "t")})) {}

  const Anchor& base() const { return base_; }
  // Keeps the generation of the constructor's install, so these anchors expire once a test
  // installs another snapshot.
  Anchor at(std::int64_t sequence) const { return Anchor{base_.generation, sequence}; }

  // The journal that the change-query cases read, rows 1 to 9.
  void applyHistory() {
    // The changes are numbered in list order. Inserting or moving one shifts the sequences that
    // the tests name through at() and the lists they expect.
    apply({upsert(file("f", "B", 2), "A"),                             // 1: f moves A -> B
           upsert(file("g", "A", 2)),                                  // 2: g changes in A
           removal("g", "A"),                                          // 3: g is deleted for good
           upsert(file("h", "B", 2), "A"),                             // 4: h moves A -> B
           upsert(file("h", "A", 3), "B"),                             // 5: and back
           removal("k", "A", trashedUnder(file("k", "A", 2), "k")),    // 6: k goes to the trash
           upsert(folder("root", std::nullopt, 2)),                    // 7: the root changes
           upsert(file("n", "B")),                                     // 8: n is created in B
           removal("n", "B", trashedUnder(file("n", "B", 2), "n"))});  // 9: n goes to the trash
  }

  // The default limit lies well above the nine rows of the history, so a result is cut short only
  // where a test passes its own limit.
  LocalChanges changes(const Scope& scope, std::int64_t since,
                       std::optional<std::int64_t> through = std::nullopt, std::int64_t limit = 100) {
    std::optional<Anchor> end;
    if (through) end = at(*through);
    return index().changes(scope, at(since), end, limit);
  }

 private:
  Anchor base_;
};

// ---- Pages ------------------------------------------------------------------

TEST_F(IndexQueriesTest, PagesListTheScopeAtTheAnchorInIdOrder) {
  // The trash lists t alone, because t is filed under the trash container while inside keeps t as
  // its parent. Both still belong to the working set.
  const struct {
    const char* what;
    Scope scope;
    std::vector<std::string> ids;
  } cases[] = {
      {"children of a folder", Scope::children("A"), {"f", "g", "h", "k"}},
      {"children of a file: the file", Scope::children("f"), {"f"}},
      {"children of an unknown id", Scope::children("nothing"), {}},
      {"an item", Scope::item("B"), {"B"}},
      {"the trash: roots of trashed subtrees", Scope::trash(), {"t"}},
      {"inside a trashed subtree", Scope::children("t"), {"inside"}},
      {"the working set: all but the root",
       Scope::workingSet(),
       {"A", "B", "f", "g", "h", "inside", "k", "t", "x"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const LocalPage page = index().page(row.scope, base(), std::nullopt, 50);
    EXPECT_THAT(idsOf(page.items), ElementsAreArray(row.ids));
    EXPECT_EQ(page.next, std::nullopt);
  }
  // Compares the whole item, where the table above checks ids only.
  EXPECT_EQ(index().page(Scope::item("f"), base(), std::nullopt, 1).items.front(), file("f", "A"));
}

TEST_F(IndexQueriesTest, PagesContinueAfterTheLastItem) {
  const Scope scope = Scope::children("A");
  EXPECT_EQ(index().page(scope, base(), std::nullopt, 4).next, std::nullopt);  // exactly n items

  // The folder holds four files, so the row fetched beyond the limit is k, and that is why a next
  // position appears.
  const LocalPage first = index().page(scope, base(), std::nullopt, 3);
  EXPECT_THAT(idsOf(first.items), ElementsAre("f", "g", "h"));
  ASSERT_TRUE(first.next);
  EXPECT_EQ(*first.next, (PagePosition{.anchor = base(), .scope = scope, .afterID = "h"}));

  const LocalPage second = index().page(scope, base(), first.next, 3);
  EXPECT_THAT(idsOf(second.items), ElementsAre("k"));
  EXPECT_EQ(second.next, std::nullopt);
  // The overload without a limit must continue at the same place as the one given the position and
  // a limit.
  EXPECT_THAT(idsOf(index().page(scope, *first.next).items), ElementsAre("k"));

  // Limit 0 reads nothing and offers no position to continue from.
  const LocalPage empty = index().page(scope, base(), std::nullopt, 0);
  EXPECT_THAT(empty.items, IsEmpty());
  EXPECT_EQ(empty.next, std::nullopt);
}

TEST_F(IndexQueriesTest, ContinuedPagesHoldTwoHundredItems) {
  std::vector<Item> many{kRootFolder, folder("big", "root")};
  // Ids run from item-1000 to item-1204. Starting at 1000 gives them all four digits, so their
  // string order is also their numeric order.
  for (int i = 0; i < 205; ++i) many.push_back(file("item-" + std::to_string(1000 + i), "big"));
  const Anchor anchor = install(many);
  const PagePosition start{.anchor = anchor, .scope = Scope::children("big"), .afterID = ""};
  const LocalPage page = index().page(Scope::children("big"), start);
  EXPECT_EQ(page.items.size(), 200u);
  ASSERT_TRUE(page.next);
  // Counted from item-1000, the 200th id is item-1199, and 205 less 200 leaves 5 for the next
  // page.
  EXPECT_EQ(page.next->afterID, "item-1199");
  EXPECT_EQ(index().page(Scope::children("big"), *page.next).items.size(), 5u);
}

TEST_F(IndexQueriesTest, APositionOfAnotherScopeOrAnchorIsAnInvalidPage) {
  const PagePosition position{.anchor = base(), .scope = Scope::children("A"), .afterID = "g"};
  // Makes sequence 1 exist, so that at(1) is a valid anchor and the mismatch with the position is
  // all that is wrong in the second case.
  apply({upsert(folder("C", "root"))});
  EXPECT_THAT([&] { index().page(Scope::children("B"), base(), position, 10); },
              throwsSyncError(SyncError::Case::invalidPage));
  EXPECT_THAT([&] { index().page(Scope::children("A"), at(1), position, 10); },
              throwsSyncError(SyncError::Case::invalidPage));
  // The id is the same and only the kind of scope differs, which is enough to refuse the position.
  EXPECT_THAT([&] { index().page(Scope::item("A"), position); },
              throwsSyncError(SyncError::Case::invalidPage));
  // Continuing reads at the position's own anchor.
  EXPECT_THAT(idsOf(index().page(Scope::children("A"), position).items), ElementsAre("h", "k"));
}

TEST_F(IndexQueriesTest, APageAtAnOldAnchorStaysTheSameExceptForNewBarriers) {
  const auto workingSetAtBase = [&] {
    return idsOf(index().page(Scope::workingSet(), base(), std::nullopt, 50).items);
  };
  applyHistory();
  // f and h moved, n came and went: the old anchor still shows the old tree.
  EXPECT_THAT(idsOf(index().page(Scope::children("A"), base(), std::nullopt, 50).items),
              ElementsAre("f", "h"));
  EXPECT_THAT(idsOf(index().page(Scope::children("B"), base(), std::nullopt, 50).items), ElementsAre("x"));
  // g (deleted for good) and k (trashed at 2, above its old version 1) are hidden by their barriers now.
  EXPECT_THAT(workingSetAtBase(), ElementsAre("A", "B", "f", "h", "inside", "t", "x"));
  // The current anchor sees the new tree.
  EXPECT_THAT(idsOf(index().page(Scope::children("B"), at(9), std::nullopt, 50).items),
              ElementsAre("f", "x"));
  // t has been in the trash since the snapshot; k and n joined it at rows 6 and 9.
  EXPECT_THAT(idsOf(index().page(Scope::trash(), at(9), std::nullopt, 50).items), ElementsAre("k", "n", "t"));
  // At sequence 4 both f and h are in B and g is deleted. k leaves A only at row 6, but its
  // barrier of 2 already hides the version with metadata 1, so nothing is left to list.
  EXPECT_THAT(idsOf(index().page(Scope::children("A"), at(4), std::nullopt, 50).items), IsEmpty());
}

TEST_F(IndexQueriesTest, PagesAtAFixedAnchorStayStableWhileChangesArrive) {
  const auto listing = [&] { return index().page(Scope::children("A"), base(), std::nullopt, 50).items; };
  const std::vector<Item> before = listing();
  std::atomic<bool> done = false;
  std::thread writer([&] {
    // The writer thread opens its own Index on the same directory, so the two threads share the
    // stored data and the done flag, not an Index object.
    Index own(directory());
    for (int i = 0; i < 100; ++i) {
      own.database().write([&](WriteTransaction& tx) {
        // The starting anchor is read inside the write transaction that applies the page, so each
        // round builds on the state left by the one before.
        const Anchor from = own.state(tx)->anchor;
        const std::string id = "new-" + std::to_string(i);
        // Each round adds a file to A and moves f with a rising version: round 0 sends it to B at
        // 2, round 1 back to A at 3. Nothing is trashed or deleted, so no new barrier can alter
        // the old page.
        own.apply(ChangePage{.changes = {upsert(file(id, "A")), upsert(file("f", i % 2 ? "A" : "B", i + 2))},
                             .cursor = id},
                  from, tx);
      });
    }
    done = true;
  });
  int reads = 0;
  // Asking for at least one read keeps the test meaningful when the writer finishes before the
  // loop begins.
  while (!done || reads == 0) {
    ASSERT_EQ(listing(), before);
    ++reads;
  }
  writer.join();
  EXPECT_EQ(listing(), before);
  // 100 rounds of two changes each.
  EXPECT_EQ(current().anchor.sequence, 200);
}

// ---- Anchors ----------------------------------------------------------------

TEST_F(IndexQueriesTest, AnchorsTheIndexDoesNotHoldAreExpired) {
  // One change makes 0 and 1 the valid sequences, so -1 and 2 below lie just outside the range on
  // either side.
  apply({upsert(folder("C", "root"))});
  index().database().read([&](ReadTransaction& tx) {
    // An older anchor passes, and what comes back is the current one.
    EXPECT_EQ(index().validate(base(), tx), at(1));
    EXPECT_EQ(index().validate(at(1), tx), at(1));
    for (const Anchor& anchor : {at(-1), at(2), Anchor{"another", 0}}) {
      EXPECT_THAT([&] { index().validate(anchor, tx); }, throwsSyncError(SyncError::Case::expiredAnchor))
          << anchor.generation << " " << anchor.sequence;
    }
  });

  install({kRootFolder, folder("A", "root")});  // a new generation
  // The new snapshot has a sequence 0 as well, so it is the generation alone that makes base()
  // expire for pages, changes and removal ids.
  const auto expired = throwsSyncError(SyncError::Case::expiredAnchor);
  EXPECT_THAT([&] { index().page(Scope::workingSet(), base(), std::nullopt, 10); }, expired);
  EXPECT_THAT([&] { index().changes(Scope::workingSet(), base(), std::nullopt, 10); }, expired);
  EXPECT_THAT(
      [&] {
        index().database().read(
            [&](ReadTransaction& tx) { index().readRemovalIDs(base(), std::nullopt, false, 10, tx); });
      },
      expired);
}

TEST(IndexWithoutStateTest, EveryAnchorIsExpired) {
  database::testing::TempDir directory;
  // No snapshot is installed here, so there is no stored state to compare an anchor with.
  Index index(directory.path());
  EXPECT_THAT(
      [&] {
        index.page(Scope::workingSet(), Anchor{"g", 0}, std::nullopt, 10);
      },
      throwsSyncError(SyncError::Case::expiredAnchor));
}

// ---- Removal ids ------------------------------------------------------------

TEST_F(IndexQueriesTest, RemovalIdsListEveryLiveItemWithAParentIgnoringBarriers) {
  applyHistory();
  index().database().read([&](ReadTransaction& tx) {
    const auto ids = [&](const Anchor& anchor, std::optional<std::string> after, bool trashOnly,
                         std::int64_t limit) {
      return index().readRemovalIDs(anchor, after, trashOnly, limit, tx);
    };
    // g and k are listed although a page at this anchor hides them behind their barriers. The root
    // is missing because it has no parent.
    EXPECT_THAT(ids(base(), std::nullopt, false, 50),
                ElementsAre("A", "B", "f", "g", "h", "inside", "k", "t", "x"));
    // The given id itself is not repeated: after g come h, inside and k, and the limit of 3 cuts
    // off t and x.
    EXPECT_THAT(ids(base(), "g", false, 3), ElementsAre("h", "inside", "k"));
    EXPECT_THAT(ids(base(), std::nullopt, true, 50), ElementsAre("t"));
    EXPECT_THAT(ids(at(9), std::nullopt, true, 50), ElementsAre("k", "n", "t"));
    EXPECT_THAT(ids(at(9), "k", true, 1), ElementsAre("n"));
  });
}

// ---- Change queries ---------------------------------------------------------

TEST_F(IndexQueriesTest, ChangesPerScope) {
  applyHistory();
  const struct {
    const char* what;
    Scope scope;
    std::optional<std::int64_t> through;
    std::vector<std::string> updates;
    std::vector<std::string> removals;
  } cases[] = {
      // f moved out; g changed then deleted; h out and back; k to the trash.
      {"children of A", Scope::children("A"), std::nullopt, {"h"}, {"f", "g", "k"}},
      // f and h moved in, h moved out again; n came and left for the trash.
      {"children of B", Scope::children("B"), std::nullopt, {"f"}, {"h", "n"}},
      {"trash", Scope::trash(), std::nullopt, {"k", "n"}, {}},
      // The root's change is never listed.
      {"working set", Scope::workingSet(), std::nullopt, {"f", "h", "k", "n"}, {"g"}},
      {"one item", Scope::item("g"), std::nullopt, {}, {"g"}},
      {"children of a file: the file", Scope::children("f"), std::nullopt, {"f"}, {}},
      {"up to a through anchor", Scope::children("A"), 3, {}, {"f", "g"}},
      // n's creation is listed no more: its trashed state (barrier 2) hides version 1.
      {"a state hidden since is passed over", Scope::children("B"), 8, {"f"}, {"h"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    // Each row starts from the snapshot, so the lists show the net effect of all history rows up
    // to the through anchor.
    const LocalChanges result = changes(row.scope, 0, row.through);
    EXPECT_THAT(idsOf(result.updates), ElementsAreArray(row.updates));
    EXPECT_THAT(result.removals, ElementsAreArray(row.removals));
    // The anchor covers rows that were passed over too: g is touched last at row 3, yet its result
    // ends at 9.
    EXPECT_EQ(result.anchor, at(row.through.value_or(9)));
    EXPECT_FALSE(result.more);
  }
  // Updates carry the latest state.
  EXPECT_EQ(changes(Scope::children("A"), 0).updates.front(), file("h", "A", 3));
}

TEST_F(IndexQueriesTest, ChangeLimitsBoundTheRowsExamined) {
  applyHistory();
  // Both rows examined concern A, but the result holds a single change, since the limit does not
  // count list entries.
  const LocalChanges two = changes(Scope::children("A"), 0, std::nullopt, 2);
  EXPECT_THAT(two.updates, IsEmpty());  // g's change at row 2 is hidden by its deletion since
  EXPECT_THAT(two.removals, ElementsAre("f"));
  EXPECT_EQ(two.anchor, at(2));
  EXPECT_TRUE(two.more);

  // Rows passed over still advance the anchor.
  const LocalChanges quiet = changes(Scope::item("x"), 0, std::nullopt, 3);
  EXPECT_THAT(quiet.updates, IsEmpty());
  EXPECT_EQ(quiet.anchor, at(3));
  EXPECT_TRUE(quiet.more);

  // With limit 0 the first row found ends the loop, so the anchor stays at 4 and more merely
  // reports that row 5 exists. From 9 no row follows, so more is false.
  const LocalChanges none = changes(Scope::workingSet(), 4, std::nullopt, 0);
  EXPECT_THAT(none.updates, IsEmpty());
  EXPECT_THAT(none.removals, IsEmpty());
  EXPECT_EQ(none.anchor, at(4));
  EXPECT_TRUE(none.more);
  EXPECT_FALSE(changes(Scope::workingSet(), 9, std::nullopt, 0).more);

  // An empty range is valid. Rows 6 to 9 exist, but more stays false because it looks no further
  // than the through anchor.
  const LocalChanges same = changes(Scope::workingSet(), 5, 5);
  EXPECT_THAT(same.updates, IsEmpty());
  EXPECT_EQ(same.anchor, at(5));
  EXPECT_FALSE(same.more);
}

TEST_F(IndexQueriesTest, AThroughAnchorOutsideSinceAndNowIsExpired) {
  applyHistory();
  const auto expired = throwsSyncError(SyncError::Case::expiredAnchor);
  // The four cases are an end before since, an end past the current 9, an end from another
  // generation whose sequence would fit, and a since that is itself past 9.
  EXPECT_THAT([&] { changes(Scope::workingSet(), 5, 4); }, expired);
  EXPECT_THAT([&] { changes(Scope::workingSet(), 5, 10); }, expired);
  EXPECT_THAT([&] { index().changes(Scope::workingSet(), at(5), Anchor{"another", 6}, 10); }, expired);
  EXPECT_THAT([&] { changes(Scope::workingSet(), 10); }, expired);
}

// ---- Visibility ---------------------------------------------------------------

TEST_F(IndexQueriesTest, VisibilityFollowsTheBarrier) {
  // Barriers are written straight into the table, so each outcome depends on the item and its
  // barrier alone, without any history behind it.
  index().database().write([](WriteTransaction& tx) {
    tx.execute("INSERT INTO removal_barrier VALUES ('five', 5), ('gone', NULL)");
  });
  // A trashed item shows from the barrier upwards: 4 is hidden by 5, and 5 is not. Any other item
  // needs a restore version above the barrier, so 5 fails and 6 passes. One without a restore
  // counts as 0, and its metadata version of 9 does not help.
  const struct {
    const char* what;
    Item item;
    bool visible;
  } cases[] = {
      {"no barrier", file("free", "A"), true},
      {"trashed below the barrier", trashedUnder(file("five", "A", 4), "five"), false},
      {"trashed at the barrier", trashedUnder(file("five", "A", 5), "five"), true},
      {"restored at the barrier", restoredAt(file("five", "A", 9), 5), false},
      {"never restored", file("five", "A", 9), false},
      {"restored after the barrier", restoredAt(file("five", "A", 9), 6), true},
      {"gone for good", trashedUnder(file("gone", "A", 99), "gone"), false},
  };
  index().database().read([&](ReadTransaction& tx) {
    for (const auto& row : cases) EXPECT_EQ(index().isVisible(row.item, tx), row.visible) << row.what;
  });
}

}  // namespace
}  // namespace vantrel::testing
