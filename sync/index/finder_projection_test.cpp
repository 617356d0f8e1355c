#include "sync/index/finder_projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "sync/foundation/record_test_support.h"
#include "sync/index/finder_anchors.h"
#include "sync/index/finder_test_support.h"

namespace vantrel::testing {
namespace {

using Cursor = FinderProjection::Cursor;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const fp::ItemIdentifier& kRoot = fp::ItemIdentifier::rootContainer();
const fp::ItemIdentifier& kWorkingSet = fp::ItemIdentifier::workingSet();
const fp::ItemIdentifier& kTrash = fp::ItemIdentifier::trashContainer();

// The items of workspace `ws` in its history (see FinderProjectionTest).
Item folderF(const std::string& ws) { return folder(ws + "-f", "root-" + ws); }
Item fileX(const std::string& ws) { return file(ws + "-x", ws + "-f"); }
Item fileY(const std::string& ws) { return file(ws + "-y", "root-" + ws); }
Item trashedF(const std::string& ws) { return trashedUnder(folder(ws + "-f", "root-" + ws, 2), ws + "-f"); }

FinderUpdate folderOf(const std::string& ws, const std::string& generation = "g1") {
  return FinderUpdate::folder(entry(ws, generation));
}
FinderUpdate itemOf(const std::string& ws, Item item) { return FinderUpdate::item(entry(ws), std::move(item)); }
FinderUpdate removalOf(const std::string& ws, const std::string& id) { return FinderUpdate::removal(entry(ws), id); }

std::string describe(const FinderUpdate& update) {
  std::ostringstream out;
  PrintTo(update, &out);
  return out.str();
}

// Each workspace "w1", "w2", "w3" has its own index with this history:
//   sequence 0  installed: root-<ws>, folder <ws>-f in the root, file <ws>-x in <ws>-f
//   sequence 1  file <ws>-y created in the root
//   sequence 2  <ws>-x deleted for good
//   sequence 3  <ws>-f moved to the trash (a trash root, metadata version 2)
// So at sequence 3 the working set holds <ws>-f (trashed) and <ws>-y, the
// trash holds <ws>-f, and at sequence 0 the working set held <ws>-f and <ws>-x.
class FinderProjectionTest : public ::testing::Test {
 protected:
  FinderProjectionTest() {
    for (const char* ws : {"w1", "w2", "w3"}) addHistory(ws);
  }

  void addHistory(const std::string& ws) {
    WorkspaceIndex& index = *workspaces_.emplace(ws, std::make_unique<WorkspaceIndex>()).first->second;
    index.install({folder("root-" + ws, std::nullopt), folderF(ws), fileX(ws)});
    index.apply({upsert(fileY(ws))});
    index.apply({removal(ws + "-x", ws + "-f")});
    index.apply({removal(ws + "-f", "root-" + ws, trashedF(ws))});
  }

  WorkspaceIndex& workspace(const std::string& ws) { return *workspaces_.at(ws); }
  Anchor at(const std::string& ws, std::int64_t sequence) { return {workspace(ws).current().generation, sequence}; }

  FinderProjection::IndexOpener opener() {
    return [this](const CatalogEntry& entry) {
      ++opens_;
      return workspaces_.at(entry.workspace.id)->index();
    };
  }

  FinderProjection::Batch batch(const FinderProjection& projection, const Cursor& cursor, std::int64_t limit) {
    return projection.batch(cursor, limit, opener(), {});
  }

  // Every update of the plan, in batches of at most `limit`, each cursor
  // passed on through its JSON form.
  std::vector<FinderUpdate> drain(const FinderProjection& projection, std::int64_t limit) {
    std::vector<FinderUpdate> updates;
    std::optional<Cursor> cursor = Cursor{};
    for (int batches = 0; cursor && batches < 10'000; ++batches) {
      auto result = batch(projection, json::decode<Cursor>(json::encodeText(*cursor)), limit);
      EXPECT_LE(static_cast<std::int64_t>(result.updates.size()), limit);
      updates.insert(updates.end(), result.updates.begin(), result.updates.end());
      cursor = result.next;
    }
    EXPECT_FALSE(cursor.has_value()) << "the batches never ended";
    return updates;
  }

  std::vector<FinderUpdate> all(const std::optional<FinderPosition>& from, const FinderPosition& to,
                                const std::optional<std::string>& adopted = std::nullopt,
                                const std::optional<Anchor>& legacy = std::nullopt) {
    return drain(FinderProjection(from, to, adopted, legacy), 1000);
  }

  std::map<std::string, std::unique_ptr<WorkspaceIndex>> workspaces_;
  int opens_ = 0;  // calls of opener()
};

TEST_F(FinderProjectionTest, NewWorkspacesAreShownWhole) {
  // Working set: each workspace's folder, then its listing, in catalog order.
  EXPECT_THAT(all(std::nullopt, position(kWorkingSet, {entry("w2"), entry("w1")}, {{"w1", at("w1", 3)}, {"w2", at("w2", 3)}})),
              ElementsAre(folderOf("w2"), itemOf("w2", trashedF("w2")), itemOf("w2", fileY("w2")), folderOf("w1"),
                          itemOf("w1", trashedF("w1")), itemOf("w1", fileY("w1"))));
  // Trash: listings of the trash roots only, no folders.
  EXPECT_THAT(all(std::nullopt, position(kTrash, {entry("w1"), entry("w2")}, {{"w1", at("w1", 3)}, {"w2", at("w2", 3)}})),
              ElementsAre(itemOf("w1", trashedF("w1")), itemOf("w2", trashedF("w2"))));
  // A workspace that had no anchor before is listed whole, at its anchor,
  // less what the current barriers hide (<ws>-f trashed and <ws>-x deleted since).
  EXPECT_THAT(all(position(kWorkingSet, {entry("w1")}), position(kWorkingSet, {entry("w1")}, {{"w1", at("w1", 1)}})),
              ElementsAre(itemOf("w1", fileY("w1"))));
}

TEST_F(FinderProjectionTest, TheRootContainerShowsOnlyFoldersAndReadsNoIndex) {
  const FinderPosition before = position(kRoot, {entry("w1"), entry("w2", "g1", "Legal")});
  // w2 renamed and moved to a new service generation, w3 added, w1 unchanged.
  const FinderPosition after = position(kRoot, {entry("w1"), entry("w3"), entry("w2", "g2", "Law")});
  EXPECT_THAT(all(before, after), ElementsAre(folderOf("w3"), FinderUpdate::folder(entry("w2", "g2", "Law"))));
  EXPECT_THAT(all(after, position(kRoot, {entry("w3")})),
              ElementsAre(removalOf("w1", "root-w1"), FinderUpdate::removal(entry("w2", "g2", "Law"), "root-w2")));
  EXPECT_EQ(opens_, 0);
}

TEST_F(FinderProjectionTest, AVanishedWorkspaceTakesAwayEverythingItShowed) {
  const std::map<std::string, Anchor> both{{"w1", at("w1", 0)}, {"w2", at("w2", 0)}};
  EXPECT_THAT(all(position(kWorkingSet, {entry("w1"), entry("w2")}, both),
                  position(kWorkingSet, {entry("w1")}, {{"w1", at("w1", 0)}})),
              ElementsAre(removalOf("w2", "w2-f"), removalOf("w2", "w2-x"), removalOf("w2", "root-w2")));
  // The trash removes only what lay directly in the trash, and no folder.
  const std::map<std::string, Anchor> late{{"w1", at("w1", 3)}, {"w2", at("w2", 3)}};
  EXPECT_THAT(all(position(kTrash, {entry("w1"), entry("w2")}, late),
                  position(kTrash, {entry("w2")}, {{"w2", at("w2", 3)}})),
              ElementsAre(removalOf("w1", "w1-f")));
}

TEST_F(FinderProjectionTest, ChangedAnchorsAndEntriesReportTheJournal) {
  const FinderPosition before = position(kWorkingSet, {entry("w1"), entry("w2")}, {{"w1", at("w1", 0)}, {"w2", at("w2", 1)}});
  // Unchanged: no step at all.
  EXPECT_THAT(all(before, before), IsEmpty());
  // w1's journal from 0 to 3: removals first, then changed items; w2 renamed, journal from 1 to 2.
  const FinderPosition after = position(kWorkingSet, {entry("w1"), entry("w2", "g1", "Law")},
                                        {{"w1", at("w1", 3)}, {"w2", at("w2", 2)}});
  EXPECT_THAT(all(before, after),
              ElementsAre(removalOf("w1", "w1-x"), itemOf("w1", trashedF("w1")), itemOf("w1", fileY("w1")),
                          FinderUpdate::folder(entry("w2", "g1", "Law")),
                          FinderUpdate::removal(entry("w2", "g1", "Law"), "w2-x")));
  // The trash's journal reports only what entered or left the trash.
  EXPECT_THAT(all(position(kTrash, {entry("w1")}, {{"w1", at("w1", 0)}}), position(kTrash, {entry("w1")}, {{"w1", at("w1", 3)}})),
              ElementsAre(itemOf("w1", trashedF("w1"))));
}

TEST_F(FinderProjectionTest, AChangedSelectionRevisionRelistsTheWorkspace) {
  const auto revision = [](const char* text) { return std::map<std::string, Uuid>{{"w1", uuid(text)}}; };
  const char* r1 = "11111111-1111-4111-8111-111111111111";
  const char* r2 = "22222222-2222-4222-8222-222222222222";
  const std::vector<CatalogEntry> entries{entry("w1")};
  // Same anchor: folder and full listing, no journal.
  EXPECT_THAT(all(position(kWorkingSet, entries, {{"w1", at("w1", 3)}}, revision(r1)),
                  position(kWorkingSet, entries, {{"w1", at("w1", 3)}}, revision(r2))),
              ElementsAre(folderOf("w1"), itemOf("w1", trashedF("w1")), itemOf("w1", fileY("w1"))));
  // New anchor: the journal's removals only, then the full listing. Losing
  // the revision counts as a change too.
  EXPECT_THAT(all(position(kWorkingSet, entries, {{"w1", at("w1", 0)}}, revision(r1)),
                  position(kWorkingSet, entries, {{"w1", at("w1", 3)}})),
              ElementsAre(folderOf("w1"), removalOf("w1", "w1-x"), itemOf("w1", trashedF("w1")),
                          itemOf("w1", fileY("w1"))));
}

TEST_F(FinderProjectionTest, AnAdoptedWorkspaceBringsTheAccountRootAndItsLegacyJournal) {
  const FinderPosition now = position(kWorkingSet, {entry("w1"), entry("w2")}, {{"w1", at("w1", 3)}, {"w2", at("w2", 3)}});
  const auto expectedTail = std::vector{folderOf("w1"), itemOf("w1", trashedF("w1")), itemOf("w1", fileY("w1")),
                                        folderOf("w2"), itemOf("w2", trashedF("w2")), itemOf("w2", fileY("w2"))};
  auto withRoot = std::vector{FinderUpdate::accountRoot()};
  withRoot.insert(withRoot.end(), expectedTail.begin(), expectedTail.end());

  EXPECT_THAT(all(std::nullopt, now, "w1"), ElementsAreArray(withRoot));
  EXPECT_THAT(all(now, now, "w1"), IsEmpty());
  // A position written before the flag existed has not shown the account root.
  std::string text = json::encodeText(now);
  const std::string flag = R"(,"accountRootProjected":true)";
  text.erase(text.find(flag), flag.size());
  const auto unflagged = json::decode<FinderPosition>(text);
  ASSERT_FALSE(unflagged.accountRootProjected().has_value());
  EXPECT_THAT(all(unflagged, now, "w1"), ElementsAre(FinderUpdate::accountRoot()));
  // A legacy anchor at the current one needs no journal ...
  EXPECT_THAT(all(std::nullopt, now, "w1", at("w1", 3)), ElementsAreArray(withRoot));
  // ... an older one reports what left since, between the folder and the listing.
  auto withLegacy = withRoot;
  withLegacy.insert(withLegacy.begin() + 2, removalOf("w1", "w1-x"));
  EXPECT_THAT(all(std::nullopt, now, "w1", at("w1", 1)), ElementsAreArray(withLegacy));
}

TEST_F(FinderProjectionTest, PositionsThatCannotBeJoinedAreExpired) {
  const FinderPosition working = position(kWorkingSet, {entry("w1")}, {{"w1", at("w1", 3)}});
  const struct {
    const char* what;
    std::function<void()> plan;
  } cases[] = {
      {"another session",
       [&] { (void)FinderProjection(position(kWorkingSet, {}, {}, {}, "6b1f3c2a-9d4e-4f60-8a7b-1c2d3e4f5a6b"), working, {}, {}); }},
      {"another container", [&] { (void)FinderProjection(position(kTrash, {}), working, {}, {}); }},
      {"legacy anchor for the root", [&] { (void)FinderProjection(std::nullopt, position(kRoot, {entry("w1")}), "w1", at("w1", 1)); }},
      {"legacy anchor without adoption", [&] { (void)FinderProjection(std::nullopt, working, std::nullopt, at("w1", 1)); }},
      {"legacy anchor of a workspace without contents", [&] { (void)FinderProjection(std::nullopt, working, "w2", at("w1", 1)); }},
      {"new generation in the working set",
       [&] { (void)FinderProjection(position(kWorkingSet, {entry("w1", "g0")}), working, {}, {}); }},
      {"new generation in the trash",
       [&] { (void)FinderProjection(position(kTrash, {entry("w1", "g0")}), position(kTrash, {entry("w1")}), {}, {}); }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    EXPECT_THAT(row.plan, throwsSyncError(SyncError::Case::expiredAnchor));
  }
}

TEST_F(FinderProjectionTest, BatchesStopAtTheLimitAndResumeFromTheCursor) {
  // Three single steps.
  const FinderProjection folders(std::nullopt, position(kRoot, {entry("w1"), entry("w2"), entry("w3")}), {}, {});
  auto first = batch(folders, Cursor{}, 1);
  EXPECT_THAT(first.updates, ElementsAre(folderOf("w1")));
  EXPECT_EQ(first.next, Cursor{.step = 1});
  auto second = batch(folders, *first.next, 1);
  EXPECT_THAT(second.updates, ElementsAre(folderOf("w2")));
  EXPECT_EQ(second.next, Cursor{.step = 2});
  auto last = batch(folders, *second.next, 1);
  EXPECT_THAT(last.updates, ElementsAre(folderOf("w3")));
  EXPECT_FALSE(last.next.has_value());  // ends exactly at the limit, and says so
  auto done = batch(folders, Cursor{.step = 3}, 5);
  EXPECT_THAT(done.updates, IsEmpty());
  EXPECT_FALSE(done.next.has_value());

  // A removal listing of five ids in batches of two.
  auto& five = *workspaces_.emplace("w5", std::make_unique<WorkspaceIndex>()).first->second;
  five.install({folder("root-w5", std::nullopt), file("a", "root-w5"), file("b", "root-w5"), file("c", "root-w5"),
                file("d", "root-w5"), file("e", "root-w5")});
  const FinderProjection vanished(position(kWorkingSet, {entry("w5")}, {{"w5", five.current()}}),
                                  position(kWorkingSet, {}), {}, {});
  auto ab = batch(vanished, Cursor{}, 2);
  EXPECT_THAT(ab.updates, ElementsAre(removalOf("w5", "a"), removalOf("w5", "b")));
  EXPECT_EQ(ab.next, (Cursor{.step = 0, .lastID = "b"}));
  auto cd = batch(vanished, *ab.next, 2);
  EXPECT_THAT(cd.updates, ElementsAre(removalOf("w5", "c"), removalOf("w5", "d")));
  EXPECT_EQ(cd.next, (Cursor{.step = 0, .lastID = "d"}));
  auto rest = batch(vanished, *cd.next, 2);
  EXPECT_THAT(rest.updates, ElementsAre(removalOf("w5", "e"), removalOf("w5", "root-w5")));
  EXPECT_FALSE(rest.next.has_value());
}

TEST_F(FinderProjectionTest, LargeListingsComeInPagesOfTheLimit) {
  auto& big = *workspaces_.emplace("big", std::make_unique<WorkspaceIndex>()).first->second;
  std::vector<Item> items{folder("root-big", std::nullopt)};
  for (int i = 0; i < 450; ++i) items.push_back(file("item-" + std::to_string(1000 + i), "root-big"));
  const Anchor anchor = big.install(items);
  const FinderProjection projection(std::nullopt, position(kWorkingSet, {entry("big")}, {{"big", anchor}}), {}, {});

  auto first = batch(projection, Cursor{}, 200);
  ASSERT_EQ(first.updates.size(), 200u);
  EXPECT_EQ(first.updates.front(), folderOf("big"));
  ASSERT_TRUE(first.next && first.next->page);
  EXPECT_EQ(first.next->page->afterID, "item-1198");
  auto second = batch(projection, *first.next, 200);
  EXPECT_EQ(second.updates.size(), 200u);
  auto third = batch(projection, *second.next, 200);
  EXPECT_EQ(third.updates.size(), 51u);
  EXPECT_EQ(third.updates.back(), itemOf("big", file("item-1449", "root-big")));
  EXPECT_FALSE(third.next.has_value());
}

TEST_F(FinderProjectionTest, AnyLimitReportsEveryUpdateOnceThroughTheAnchorStore) {
  // As the enumerator does it: positions and the cursor live in the anchor
  // store, and every batch rebuilds the projection from what it reads back.
  AccountFolder account;
  FinderAnchors anchors(account.folder());
  struct Plan {
    std::optional<FinderPosition> from;
    FinderPosition to;
    std::optional<std::string> adopted;
    std::optional<Anchor> legacy;
  };
  const Plan plans[] = {
      // A vanished workspace, a new one and a journal.
      {position(kWorkingSet, {entry("w1"), entry("w2")}, {{"w1", at("w1", 0)}, {"w2", at("w2", 0)}}),
       position(kWorkingSet, {entry("w3"), entry("w1")}, {{"w3", at("w3", 3)}, {"w1", at("w1", 3)}}), "w1", {}},
      // A removals-only legacy journal followed by listings.
      {std::nullopt, position(kWorkingSet, {entry("w1"), entry("w2")}, {{"w1", at("w1", 3)}, {"w2", at("w2", 3)}}),
       "w1", at("w1", 0)},
  };
  for (const Plan& plan : plans) {
    const std::vector<FinderUpdate> whole = drain(FinderProjection(plan.from, plan.to, plan.adopted, plan.legacy), 1000);
    ASSERT_FALSE(whole.empty());
    const Bytes previous = plan.from ? anchors.save(*plan.from) : Bytes{};
    const Bytes target = anchors.save(plan.to);
    for (std::int64_t limit = 1; limit <= 7; ++limit) {
      SCOPED_TRACE(limit);
      std::vector<FinderUpdate> pieces;
      Bytes token = anchors.save(ContinuationRecord{previous, target, Cursor{}});
      for (int batches = 0; batches < 100; ++batches) {
        const auto record = anchors.read<ContinuationRecord>(token);
        std::optional<FinderPosition> from;
        if (!record.previous.empty()) from = anchors.read<FinderPosition>(record.previous);
        const FinderProjection projection(from, anchors.read<FinderPosition>(record.target), plan.adopted, plan.legacy);
        auto result = batch(projection, record.cursor, limit);
        ASSERT_LE(static_cast<std::int64_t>(result.updates.size()), limit);
        pieces.insert(pieces.end(), result.updates.begin(), result.updates.end());
        if (!result.next) break;
        token = anchors.save(ContinuationRecord{record.previous, record.target, *result.next});
      }
      // A journal cut into batches reports rows as it reaches them, so only
      // the set of updates is the same as in one batch.
      std::vector<std::string> got;
      std::vector<std::string> expected;
      for (const auto& update : pieces) got.push_back(describe(update));
      for (const auto& update : whole) expected.push_back(describe(update));
      std::sort(got.begin(), got.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(got, expected);
    }
  }
}

TEST_F(FinderProjectionTest, BatchRefusesCursorsThatDoNotFitThePlan) {
  const FinderProjection projection(std::nullopt, position(kWorkingSet, {entry("w1")}, {{"w1", at("w1", 3)}}), {}, {});
  const struct {
    const char* what;
    Cursor cursor;
    std::int64_t limit;
  } cases[] = {
      {"limit 0", Cursor{}, 0},
      {"negative limit", Cursor{}, -1},
      {"negative step", Cursor{.step = -1}, 5},
      {"step beyond the plan", Cursor{.step = 3}, 5},
      {"page of the trash", Cursor{.step = 1, .page = PagePosition{at("w1", 3), Scope::trash(), "w1-f"}}, 5},
      {"page at another anchor", Cursor{.step = 1, .page = PagePosition{at("w1", 2), Scope::workingSet(), "w1-f"}}, 5},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    EXPECT_THAT([&] { batch(projection, row.cursor, row.limit); }, throwsSyncError(SyncError::Case::invalidPage));
  }
  EXPECT_FALSE(batch(projection, Cursor{.step = 2}, 5).next.has_value());  // the plan's two steps have run
}

TEST_F(FinderProjectionTest, BatchPassesOnCancellationAndIndexErrors) {
  const FinderPosition now = position(kWorkingSet, {entry("w1")}, {{"w1", at("w1", 3)}});
  const FinderProjection projection(std::nullopt, now, {}, {});

  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(projection.batch(Cursor{}, 5, opener(), stop.get_token()), CancellationError);
  EXPECT_EQ(opens_, 0);

  EXPECT_THROW(projection.batch(Cursor{}, 5, [](const CatalogEntry&) -> std::shared_ptr<Index> {
    throw std::runtime_error("cannot open");
  }, {}), std::runtime_error);

  // The workspace was reinstalled: its old anchor is gone.
  workspace("w1").install({folder("root-w1", std::nullopt)});
  EXPECT_THAT([&] { batch(projection, Cursor{}, 5); }, throwsSyncError(SyncError::Case::expiredAnchor));
}

TEST(FinderProjectionCursor, JSONWritesOnlyPresentFieldsAndIgnoresUnknownKeys) {
  const Anchor anchor{"6a0c31a8-6d0e-4b55-9a9e-5f6c7b8d9e0f", 4};
  EXPECT_EQ(json::encodeText(Cursor{}), R"({"step":0})");
  const Cursor full{.step = 2, .page = PagePosition{anchor, Scope::children("f"), "x"}, .lastID = "y", .journal = anchor};
  EXPECT_EQ(json::encodeText(full),
            R"({"step":2,"page":{"anchor":{"generation":"6a0c31a8-6d0e-4b55-9a9e-5f6c7b8d9e0f","sequence":4},)"
            R"("scope":{"children":{"_0":"f"}},"afterID":"x"},"lastID":"y",)"
            R"("journal":{"generation":"6a0c31a8-6d0e-4b55-9a9e-5f6c7b8d9e0f","sequence":4}})");
  EXPECT_EQ(json::decode<Cursor>(json::encodeText(full)), full);
  EXPECT_EQ(json::decode<Cursor>(R"({"step":5,"lastID":null,"later":[1]})"), Cursor{.step = 5});
  expectFailures({
      {"no step", reading<Cursor>(R"({"lastID":"x"})"), DecodingError::Kind::keyNotFound, "step"},
      {"step as text", reading<Cursor>(R"({"step":"1"})"), DecodingError::Kind::typeMismatch, "step"},
  });
}

}  // namespace
}  // namespace vantrel::testing
