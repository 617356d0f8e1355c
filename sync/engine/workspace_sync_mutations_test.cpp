// The metadata mutations against the fake service: their keys, replays, the
// shared key of edit and restore, the rebase of stale edits, and the
// collision lookup.
#include "sync/client/client_test_support.h"
#include "sync/client/fake_transport.h"
#include "sync/engine/engine_test_support.h"
#include "sync/engine/workspace_sync.h"
#include "sync/foundation/identifiers.h"

namespace vantrel::testing {
namespace {

// Drives a real engine against the in-memory service and checks each mutation in three places: the
// value or error returned, the requests the service received, and the journal entry left behind.
// The tests compute journal keys themselves, so an engine that changes the fields of a key or
// their order fails here. Changes made directly through the service state play the part of other
// users, and the item copied before such a change supplies the stale version. Tests that need
// answers the fake service would not give, such as a wrong item or circling page tokens, run on a
// scripted transport instead.
class MutationsTest : public EngineTest {
 protected:
  // Appends the pattern to the workspace segment, so it has to start with a slash. The count
  // covers the requests recorded so far in the test, not those of the last call; loops therefore
  // take a count first and compare the difference.
  std::size_t sent(const std::string& method, const std::string& pattern) const {
    return apiRequests(method, "/workspaces/[^/]+" + pattern).size();
  }
  // An absent name or parent enters the key as an empty string. A move without a rename, seen at
  // version 3, is thus keyed as edit, id, 3, an empty name and the new parent. The observed
  // version is the caller's and stays in the key even when the request is later rebased.
  static std::string editKey(const std::string& id, std::int64_t observed, const std::string& name,
                             const std::string& parent) {
    return stableIntent({"edit", id, std::to_string(observed), name, parent});
  }
  // A trashed subtree root as "another user" leaves it.
  Item trashedRoot(const std::string& name) {
    // The returned item is the one the trashing produced, so its metadata version is what a caller
    // who has seen the item in the trash would pass on.
    auto state = service_.state();
    const Item item = state->addFolder(kWorkspaceA, kRootA, name);
    return state->trash(kWorkspaceA, item.id);
  }
};

TEST_F(MutationsTest, MakeFolderIsOneRequestPerIntentParentAndName) {
  const WorkspaceSync sync = engine();
  const Item first = sync.makeFolder("request-1", kRootA, "Caf\u00e9", {});
  EXPECT_EQ(first.name, "Caf\u00e9");
  EXPECT_EQ(first.parentId, kRootA);
  // The same name decomposed is the same request.
  EXPECT_EQ(sync.makeFolder("request-1", kRootA, "Cafe\u0301", {}).id, first.id);
  // Counted after two calls with the same intent: the second found the first one's journal entry
  // although the name arrived in other code points.
  EXPECT_EQ(sent("POST", "/folders"), 1u);
  // Another name is another request, under the same intent.
  EXPECT_NE(sync.makeFolder("request-1", kRootA, "Plans", {}).id, first.id);
  // Two folders came out of three calls. The whole struct is compared, so the counts not named
  // here have to keep their defaults.
  EXPECT_EQ(effects("createFolder"), (fake::EffectCounts{.carriedOut = 2}));
}

// Checks that the name is validated ahead of the lock, the journal and the network, on all three
// paths that accept a name.
TEST_F(MutationsTest, InvalidNamesAreRefusedBeforeAnythingIsLocked) {
  const WorkspaceSync sync = engine();
  const Item item = addFolder(kRootA, "Plans");
  for (const char* name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    for (const auto& action : std::vector<std::function<void()>>{
             [&] { sync.makeFolder("request-1", kRootA, name, {}); },
             [&] { sync.edit(item.id, item.metadataVersion, name, std::nullopt, true, {}); },
             [&] { sync.restoreForMove(item.id, item.metadataVersion, name, kRootA, {}); }}) {
      const auto error = errorOf<CocoaError>(action);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), 642);
    }
  }
  // The lock folder would exist had an operation got as far as locking. The item was added
  // straight to the service state, which leaves no request, so the empty request list holds for
  // the whole test.
  EXPECT_FALSE(fs::exists(sync.directory() / "Locks"));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(MutationsTest, EditWithoutNameOrParentSendsOnlyTheBase) {
  const WorkspaceSync sync = engine();
  const Item item = addFolder(kRootA, "Plans");
  EXPECT_EQ(sync.edit(item.id, item.metadataVersion, std::nullopt, std::nullopt, false, {}).id, item.id);
  // The key has empty strings where the request has no fields at all; the entry must be found
  // under the former and hold the latter.
  const auto entry = sync.journalEntry<Mutation>(editKey(item.id, item.metadataVersion, "", ""));
  ASSERT_TRUE(entry);
  EXPECT_EQ(std::get<Mutation::Edit>(entry->body).request,
            (Components::Schemas::Edit{.baseMetadataVersion = item.metadataVersion}));
  // Searches the raw text, so a parent sent as an explicit null would fail as well. Only leaving
  // the field out says that the parent is not part of the edit.
  EXPECT_EQ(apiRequests("PATCH", "/workspaces/.*").back().body.find("parentId"), std::string::npos);
}

// A stale base is replaced by the current version only if the caller asked for it, the item is not
// in the trash, and it was not restored after the version the caller saw. Otherwise the refusal
// reaches the caller.
TEST_F(MutationsTest, EditRebasesAStaleBaseOnlyWhenTheCallerCouldHaveSeenIt) {
  struct Row {
    const char* what;
    std::function<std::pair<Item, std::int64_t>()> arrange;  // the item and the version the caller saw
    bool rebase;
    std::size_t injectedRefusals;  // stale_base refusals made by the test on top of the service's own
    bool rebased;
  };
  // Yields an item that was trashed, restored and renamed, with an observed version counted back
  // from the restore. If the restore happened at version 5, a distance of 2 gives 3, from before
  // the restore, and 0 gives 5, the restore itself. Both are stale because of the rename.
  const auto restored = [this](std::int64_t behind) {
    return [this, behind] {
      auto state = service_.state();
      const Item root = state->trash(kWorkspaceA, state->addFolder(kWorkspaceA, kRootA, "R").id);
      const Item back = state->restore(kWorkspaceA, root.id);
      state->rename(kWorkspaceA, back.id, "R2");  // moves the version past the restore
      return std::make_pair(back, *back.restoredAtVersion - behind);
    };
  };
  // The trashed row observes the current version, which the service has no reason to call stale;
  // the one injected refusal is what brings the engine to the decision about rebasing.
  const Row rows[] = {
      {"never restored, observed 0", [this] { return std::make_pair(addFolder(kRootA, "A"), std::int64_t{0}); },
       true, 0, true},
      {"restored after what the caller saw", restored(2), true, 0, false},
      {"restored at what the caller saw", restored(0), true, 0, true},
      {"now in the trash",
       [this] {
         const Item root = trashedRoot("T");
         return std::make_pair(root, root.metadataVersion);
       },
       true, 1, false},
      {"rebase not asked for", [this] { return std::make_pair(addFolder(kRootA, "B"), std::int64_t{0}); }, false, 0,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Faults live in the shared service state, so one left over from an earlier row would refuse
    // an edit of the next.
    service_.state()->faults.clear();
    const WorkspaceSync sync = engine();
    const auto [item, observed] = row.arrange();
    if (row.injectedRefusals) failWith(ErrorCode::stale_base, "PATCH", "/workspaces/.*", row.injectedRefusals);
    const std::size_t before = sent("PATCH", "/items/[^/]+");
    // Read before the edit, because a successful edit moves the version on. This is the base the
    // second request has to carry.
    const std::int64_t current = service_.state()->item(kWorkspaceA, item.id).metadataVersion;
    // A name for each row keeps the edits apart in the common root folder.
    const std::string name = std::string("Renamed ") + row.what;

    if (row.rebased) {
      const Item edited = sync.edit(item.id, observed, name, std::nullopt, row.rebase, {});
      EXPECT_EQ(edited.name, name);
      const auto patches = apiRequests("PATCH", "/workspaces/.*");
      // One request with the observed base, which is refused, and one with the current base.
      ASSERT_EQ(patches.size() - before, 2u);
      // The rebased body is a different request, so it needs a key of its own: an idempotency key
      // stands for one request body.
      EXPECT_NE(patches.back().header("Idempotency-Key"), patches[patches.size() - 2].header("Idempotency-Key"));
      EXPECT_EQ(nlohmann::json::parse(patches.back().body),
                (nlohmann::json{{"baseMetadataVersion", current}, {"name", name}}));
    } else {
      expectServiceError([&] { sync.edit(item.id, observed, name, std::nullopt, row.rebase, {}); },
                         ErrorCode::stale_base);
      // A single request shows that the engine gave up at the first refusal and did not try
      // another base.
      EXPECT_EQ(sent("PATCH", "/items/[^/]+") - before, 1u);
    }
  }
}

// Covers a rebase that fails too: the journal keeps the rebased request under the caller's
// original intent, and the repetition starts from there.
TEST_F(MutationsTest, RebasedEditThatIsRefusedAgainIsReplayedAsRebased) {
  const WorkspaceSync sync = engine();
  const Item item = addFolder(kRootA, "A");
  // Two refusals, one for the original base and one for the rebased one. The third request gets
  // through.
  failWith(ErrorCode::stale_base, "PATCH", "/workspaces/.*", 2);
  expectServiceError([&] { sync.edit(item.id, 0, "Renamed", std::nullopt, true, {}); }, ErrorCode::stale_base);
  // Looked up with the observed version 0, although the stored request now carries the item's real
  // version. Keyed by the new base, the entry would be lost to a caller who repeats the same
  // arguments.
  const auto rebased = sync.journalEntry<Mutation>(editKey(item.id, 0, "Renamed", ""));
  ASSERT_TRUE(rebased);
  EXPECT_EQ(std::get<Mutation::Edit>(rebased->body).request.baseMetadataVersion, item.metadataVersion);

  EXPECT_EQ(sync.edit(item.id, 0, "Renamed", std::nullopt, true, {}).name, "Renamed");
  const auto patches = apiRequests("PATCH", "/workspaces/.*");
  // Two requests from the first call and one from the second. Had the repetition begun again with
  // base 0, there would be more than three.
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[2].header("Idempotency-Key"), rebased->key);
  EXPECT_EQ(patches[2].body, patches[1].body);
}

// Moving an item out of the trash may be a restore or an edit. Sharing one key lets whichever came
// first decide, so a repetition cannot carry out the other one on top of it.
TEST_F(MutationsTest, RestoreForMoveAndEditShareTheirKey) {
  const WorkspaceSync sync = engine();
  struct Row {
    const char* what;
    std::function<void(const Item& root)> before;  // run before restoreForMove
    bool restores;
  };
  const Row rows[] = {
      {"the root of its trashed subtree, as seen", [](const Item&) {}, true},
      {"a version the caller did not see",
       [this](const Item& root) { service_.state()->rename(kWorkspaceA, root.id, "Moved on"); }, false},
      {"an edit journaled under the same key",
       [&](const Item& root) {
         sync.storeJournalEntry(
             Mutation{.key = "k", .body = Mutation::Edit{root.id, {.baseMetadataVersion = root.metadataVersion}}},
             editKey(root.id, root.metadataVersion, "", kRootA));
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new item in each row gives a new id and so a new key; no row can find the journal entry of
    // another.
    const Item root = trashedRoot(row.what);
    const std::string key = editKey(root.id, root.metadataVersion, "", kRootA);
    row.before(root);
    // Read after the row's preparation: empty in the first two rows, the planted edit in the
    // third. The final comparison then covers both "nothing stored" and "nothing changed".
    const auto journaled = sync.journalEntry<Mutation>(key);
    const std::size_t restores = sent("POST", "/items/[^/]+/restore");

    // An empty result means that this is no case for a restore and leaves the move to an ordinary
    // edit; it is not an error.
    const auto restored = sync.restoreForMove(root.id, root.metadataVersion, std::nullopt, kRootA, {});

    EXPECT_EQ(restored.has_value(), row.restores);
    EXPECT_EQ(sent("POST", "/items/[^/]+/restore") - restores, row.restores ? 1u : 0u);
    if (row.restores) {
      EXPECT_EQ(restored->trashRootId, std::nullopt);
      // An edit with the same values finds the completed restore and sends nothing.
      const std::size_t patches = sent("PATCH", "/items/[^/]+");
      EXPECT_EQ(sync.edit(root.id, root.metadataVersion, std::nullopt, kRootA, true, {}).id, root.id);
      EXPECT_EQ(sent("PATCH", "/items/[^/]+"), patches);
    } else {
      EXPECT_EQ(sync.journalEntry<Mutation>(key), journaled);  // nothing stored or changed
    }
  }
}

TEST_F(MutationsTest, EditAfterAnUnansweredRestoreIsAnIntegrityFailure) {
  const WorkspaceSync sync = engine();
  const Item root = trashedRoot("T");
  // The entry has no result, so whether the service carried out the restore is unknown. With a
  // result, the edit would return it, as the test above shows; without one, an edit sent under the
  // same key could act on top of the restore.
  sync.storeJournalEntry(
      Mutation{.key = "k", .body = Mutation::Restore{root.id, {.baseMetadataVersion = root.metadataVersion}}},
      editKey(root.id, root.metadataVersion, "", kRootA));
  expectSyncError([&] { sync.edit(root.id, root.metadataVersion, std::nullopt, kRootA, true, {}); },
                  SyncError::integrity());
  EXPECT_EQ(sent("PATCH", "/items/[^/]+"), 0u);
}

// Only the item that was trashed itself is the root of its subtree. The child's trash root is the
// parent, so there is nothing to restore under the child's own id.
TEST_F(MutationsTest, RestoreOfAnItemInsideATrashedFolderIsNoRestore) {
  const WorkspaceSync sync = engine();
  const Item parent = addFolder(kRootA, "Parent");
  const Item child = addFolder(parent.id, "Child");
  service_.state()->trash(kWorkspaceA, parent.id);
  const Item inside = service_.state()->item(kWorkspaceA, child.id);
  ASSERT_EQ(inside.trashRootId, parent.id);
  EXPECT_EQ(sync.restoreForMove(child.id, inside.metadataVersion, std::nullopt, kRootA, {}), std::nullopt);
  // The key stays free for an edit with the same values; a restore entry left here would make that
  // edit fail.
  EXPECT_EQ(sync.journalEntry<Mutation>(editKey(child.id, inside.metadataVersion, "", kRootA)), std::nullopt);
}

TEST_F(MutationsTest, TrashReplaysReadTheProviderViewAndCheckTheCase) {
  const WorkspaceSync sync = engine();
  const Item item = addFolder(kRootA, "Old");
  const Item trashed = sync.trash(item.id, item.metadataVersion, std::nullopt, {});
  EXPECT_EQ(trashed.trashRootId, item.id);
  // Replayed: nothing sent, and the trashed item is still read (provider view).
  EXPECT_EQ(sync.trash(item.id, item.metadataVersion, std::nullopt, {}).trashRootId, item.id);
  EXPECT_EQ(sent("POST", "/items/[^/]+/trash"), 1u);
  EXPECT_EQ(apiRequests("GET", "/workspaces/[^/]+/items/[^/]+").back().target.ends_with("?view=provider"), true);

  const Item other = addFolder(kRootA, "Other");
  // Plants an entry about the first item under the key of the second. Replaying it would report
  // the wrong item as trashed, so the engine has to compare the entry with the request before
  // using it.
  sync.storeJournalEntry(Mutation{.key = "k", .body = Mutation::Trash{item.id, {}}},
                         stableIntent({"trash", other.id, std::to_string(other.metadataVersion), ""}));
  expectSyncError([&] { sync.trash(other.id, other.metadataVersion, std::nullopt, {}); }, SyncError::integrity());
  // Still the one request from the start of the test: the mismatch is found before anything is
  // sent.
  EXPECT_EQ(sent("POST", "/items/[^/]+/trash"), 1u);
}

// A repeated deletion is answered from the journal, not by looking whether the item exists.
TEST_F(MutationsTest, RecordedDeletionIsNotSentAgainEvenWhenTheItemIsBack) {
  const WorkspaceSync sync = engine();
  const Item item = addFile(kRootA, "a.txt");
  sync.deleteItem(item.id, item.metadataVersion, item.contentVersionId, {});
  EXPECT_EQ(service_.state()->findItem(kWorkspaceA, item.id), nullptr);
  EXPECT_EQ(nlohmann::json::parse(apiRequests("POST", "/workspaces/.*/delete").back().body),
            (nlohmann::json{{"baseMetadataVersion", item.metadataVersion},
                            {"baseContentVersionId", *item.contentVersionId}}));

  // Puts a file back under the same id. Sent again, the deletion would be aimed at contents the
  // caller never saw.
  service_.state()->addFile(kWorkspaceA, kRootA, "a.txt", "again", item.id);
  sync.deleteItem(item.id, item.metadataVersion, item.contentVersionId, {});
  EXPECT_NE(service_.state()->findItem(kWorkspaceA, item.id), nullptr);
  EXPECT_EQ(sent("POST", "/items/[^/]+/delete"), 1u);
}

// Names are compared composed and without regard to case, while accents and character widths still
// count.
TEST_F(MutationsTest, CollidingItemFoldsCaseButNotAccentsOrWidths) {
  const WorkspaceSync sync = engine();
  const Item folder = addFolder(kRootA, "Folder");
  const Item report = addFile(folder.id, "Report.txt");
  const Item cafe = addFolder(folder.id, "Caf\u00e9");
  addFolder(folder.id, "Notes");
  const Item empty = addFolder(kRootA, "Empty");
  service_.state()->paging.childrenPageSize = 1;  // every match past the first child needs the next page

  struct Row {
    const char* what;
    std::string parent;
    std::string name;
    std::optional<std::string> except;
    std::optional<std::string> expected;
  };
  // The full-width row spells "Notes", which exists in plain letters, so it would match if widths
  // were folded. The excepted item lets a caller look for collisions of an item with its own name
  // or a variant of it.
  const Row rows[] = {
      {"letter case", folder.id, "report.TXT", std::nullopt, report.id},
      {"accent case", folder.id, "CAF\u00c9", std::nullopt, cafe.id},
      {"an accent less", folder.id, "Cafe", std::nullopt, std::nullopt},
      {"decomposed against precomposed", folder.id, "cafe\u0301", std::nullopt, cafe.id},
      {"full-width letters", folder.id, "\uff2e\uff4f\uff54\uff45\uff53", std::nullopt, std::nullopt},
      {"the excepted item", folder.id, "Report.txt", report.id, std::nullopt},
      {"an empty folder", empty.id, "Report.txt", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto found = sync.collidingItem(row.parent, row.name, row.except, {});
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, row.expected);
  }
  // Three children, one per page: finding the last one reads every page.
  const std::size_t before = sent("GET", "/items/[^/]+/children");
  // Asks the service which child comes last, so the test does not depend on the order in which it
  // created them.
  const std::string last = service_.state()->children(kWorkspaceA, folder.id, false).back().id;
  const Item lastItem = service_.state()->item(kWorkspaceA, last);
  EXPECT_EQ(sync.collidingItem(folder.id, lastItem.name, std::nullopt, {})->id, last);
  EXPECT_EQ(sent("GET", "/items/[^/]+/children") - before, 3u);
}

TEST_F(MutationsTest, AnAcceptedMutationAnsweredWithAnotherItemIsNotRecorded) {
  // Recorded, the other item would be the outcome of the request for good.
  const Item other = addFolder(kRootA, "Other");
  const Item target = addFolder(kRootA, "Target");
  struct Row {
    const char* what;
    std::function<void(const WorkspaceSync&)> call;
  };
  const Row rows[] = {
      {"a new folder", [](const WorkspaceSync& sync) { sync.makeFolder("request-1", kRootA, "New", {}); }},
      {"an edit",
       [&](const WorkspaceSync& sync) {
         sync.edit(target.id, target.metadataVersion, "Renamed", std::nullopt, false, {});
       }},
      {"a trash", [&](const WorkspaceSync& sync) { sync.trash(target.id, target.metadataVersion, std::nullopt, {}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto transport = std::make_shared<http::FakeTransport>();
    // One answer for each of the two calls below. If a call recorded its outcome, the second
    // answer would stay unused and the request count would show it.
    for (int i = 0; i < 2; ++i) transport->enqueue(200, jsonHeaders(), json::encodeText(other));
    const WorkspaceSync sync = scriptedEngine(transport);
    for (int i = 0; i < 2; ++i) {
      expectSyncError([&] { row.call(sync); },
                      SyncError::invalidResponse("The service answered with another item."));
    }
    // Nothing was recorded: the repetition sent the request again, under its key.
    const auto requests = transport->sent();
    ASSERT_EQ(requests.size(), 2u);
    // Asserted first, since two missing headers would also compare as equal.
    ASSERT_TRUE(requests[0].request.headers.get("Idempotency-Key"));
    EXPECT_EQ(requests[0].request.headers.get("Idempotency-Key"), requests[1].request.headers.get("Idempotency-Key"));
  }
}

TEST_F(MutationsTest, CollidingItemRefusesAListingWhosePageTokensRunInACircle) {
  // A, B, then A again, none of them holding the name: without a memory of
  // the tokens sent, the search would list for ever.
  const auto transport = std::make_shared<http::FakeTransport>();
  // The first answer points to page A, the second to B and the third back to A, which has already
  // been asked for.
  for (const char* next : {"A", "B", "A"}) {
    transport->enqueue(200, jsonHeaders(), std::string(R"({"items":[],"watermark":"w","nextPageToken":")") + next +
                                               R"("})");
  }
  const WorkspaceSync sync = scriptedEngine(transport);

  expectSyncError([&] { sync.collidingItem(kRootA, "Report.txt", std::nullopt, {}); },
                  SyncError::invalidResponse("The folder listing did not advance to the next page."));
  // The search stops on reading the repeated token, before a fourth request.
  EXPECT_EQ(transport->sent().size(), 3u);
}

}  // namespace
}  // namespace vantrel::testing
