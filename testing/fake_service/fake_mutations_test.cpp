/*
 * Drives the write requests for items and share links through the HTTP client and checks both the
 * answers and the state left behind. The fixture builds a small tree, and each test changes it by
 * requests or directly through the state, which skips checks such as name collisions and base
 * versions. Most requests name the metadata version they are based on, so the expected numbers
 * follow from counting earlier changes: an item starts at 1 and each accepted change adds one. The
 * refusal tables send one faulty request per row and compare its error code.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "sync/foundation/schemas_mutations.h"
#include "sync/foundation/schemas_share_links.h"
#include "testing/fake_service/fake_test_support.h"

namespace vantrel::fake {
namespace {

using testing::FakeServiceTest;
using testing::Sent;
using Code = ErrorCode;

class FakeMutationsTest : public FakeServiceTest {
 protected:
  // The tree is docs with inner inside it, and the file notes beside docs, all at version 1. The
  // names differ from the ids, at least by letter case, so a test can tell which one an answer
  // used.
  FakeMutationsTest() {
    auto state = service_.state();
    state->addFolder("w1", "root-w1", "Docs", "docs");
    state->addFolder("w1", "docs", "Inner", "inner");
    state->addFile("w1", "root-w1", "notes.txt", "abc", "notes");
  }

  // Each request gets a fresh key unless one is given.
  template <class Body>
  Sent post(const std::string& path, const Body& body, std::optional<std::string> key = std::nullopt) {
    // Both arms of the conditional become an optional string, so a given key is sent unchanged.
    return client().post("/workspaces/w1" + path, json::encodeSortedPretty(body), key ? key : freshKey());
  }
  Sent edit(const std::string& id, const Schemas::Edit& body) {
    return client().patch("/workspaces/w1/items/" + id, json::encodeSortedPretty(body), freshKey());
  }
  // Counting up keeps the keys of one test distinct. The fixture is built anew for each test, so
  // the count starts over.
  std::string freshKey() { return "key-" + std::to_string(++keys_); }
  // Reads the state directly, so it also works for trashed items.
  std::int64_t versionOf(const std::string& id) { return service_.state()->item("w1", id).metadataVersion; }

  int keys_ = 0;
};

TEST_F(FakeMutationsTest, CreateFolderCreatesTheClientsIdAndLogsIt) {
  // Taken before the request, so that the last check can show that the change feed moved on.
  const std::string before = service_.state()->headCursor("w1");
  const Sent created = post("/folders", Schemas::CreateFolder{"new", "docs", "Plans"});
  ASSERT_EQ(created.status, 200) << created.body;
  const auto item = created.as<Schemas::Item>();
  EXPECT_EQ(item, (Schemas::Item{.id = "new",
                                 .parentId = "docs",
                                 .name = "Plans",
                                 .kind = Schemas::Item::kindPayload::folder,
                                 .metadataVersion = 1}));
  auto state = service_.state();
  EXPECT_EQ(state->item("w1", "new"), item);
  EXPECT_NE(state->headCursor("w1"), before);
}

TEST_F(FakeMutationsTest, CreateFolderRefusals) {
  service_.state()->trash("w1", "inner");
  struct Case {
    const char* what;
    Schemas::CreateFolder body;
    Code code;
  };
  // The trashed parent answers not_found although checkedParent() would throw invalid_move, so the
  // request is refused before it gets that far. The file parent does give invalid_move.
  const Case cases[] = {
      {"existing id", {"docs", "root-w1", "Other"}, Code::invalid_request},
      {"missing parent", {"n1", "nowhere", "A"}, Code::not_found},
      {"trashed parent", {"n2", "inner", "A"}, Code::not_found},
      {"file parent", {"n3", "notes", "A"}, Code::invalid_move},
      {"same name other case", {"n4", "root-w1", "DOCS"}, Code::name_collision},
      {"invalid name", {"n5", "root-w1", "a/b"}, Code::invalid_request},
      {"empty id", {"", "root-w1", "A"}, Code::invalid_request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post("/folders", c.body).code(), c.code);
  }
  // A trashed sibling does not hold on to its name.
  EXPECT_EQ(post("/folders", Schemas::CreateFolder{"n6", "docs", "inner"}).status, 200);
}

TEST_F(FakeMutationsTest, NamesCollideByCanonicalFormAndLetterCaseButNotByAccent) {
  service_.state()->addFolder("w1", "root-w1", "Caf\xC3\xA9", "cafe");                        // precomposed é
  EXPECT_EQ(post("/folders", Schemas::CreateFolder{"x1", "root-w1", "cafe\xCC\x81"}).code(),  // e + combining acute
            Code::name_collision);
  // C3 89 is the UTF-8 form of the capital É, so this name differs from the stored one by letter
  // case alone.
  EXPECT_EQ(post("/folders", Schemas::CreateFolder{"x2", "root-w1", "CAF\xC3\x89"}).code(), Code::name_collision);
  EXPECT_EQ(post("/folders", Schemas::CreateFolder{"x3", "root-w1", "Cafe"}).status, 200);
}

TEST_F(FakeMutationsTest, EditRenamesAndMovesOnTheCurrentVersionOnly) {
  // Parent and name change together, yet the version goes from 1 to 2 only once.
  const Sent moved = edit("notes", Schemas::Edit{.baseMetadataVersion = 1, .parentId = "inner", .name = "n.txt"});
  ASSERT_EQ(moved.status, 200) << moved.body;
  const auto item = moved.as<Schemas::Item>();
  EXPECT_EQ(item.parentId, "inner");
  EXPECT_EQ(item.name, "n.txt");
  EXPECT_EQ(item.metadataVersion, 2);

  // The edit above made the version 2, so base 1 is out of date.
  EXPECT_EQ(edit("notes", Schemas::Edit{.baseMetadataVersion = 1, .name = "again"}).code(), Code::stale_base);
  // Renaming an item to another case of its own name is no collision.
  EXPECT_EQ(edit("notes", Schemas::Edit{.baseMetadataVersion = 2, .name = "N.TXT"}).status, 200);
}

TEST_F(FakeMutationsTest, EditRefusals) {
  service_.state()->addFolder("w1", "root-w1", "Taken", "taken");
  const std::int64_t docs = versionOf("docs");
  struct Case {
    const char* what;
    std::string id;
    Schemas::Edit body;
    Code code;
  };
  // Moving docs into itself fails as moving it into its subtree does, since isWithin() counts an
  // item as within itself. The root row is a rename, which FakeState::edit() alone would accept.
  // The stale row uses a base one above the current version: a base must match exactly, not just
  // be recent enough.
  const Case cases[] = {
      {"into itself", "docs", {.baseMetadataVersion = docs, .parentId = "docs"}, Code::invalid_move},
      {"into its subtree", "docs", {.baseMetadataVersion = docs, .parentId = "inner"}, Code::invalid_move},
      {"into a file", "docs", {.baseMetadataVersion = docs, .parentId = "notes"}, Code::invalid_move},
      {"into nothing", "docs", {.baseMetadataVersion = docs, .parentId = "nowhere"}, Code::not_found},
      {"onto a sibling's name", "docs", {.baseMetadataVersion = docs, .name = "taken"}, Code::name_collision},
      {"the root", "root-w1", {.baseMetadataVersion = 1, .name = "x"}, Code::invalid_request},
      {"an unknown item", "nope", {.baseMetadataVersion = 1}, Code::not_found},
      {"a stale base", "docs", {.baseMetadataVersion = docs + 1, .name = "x"}, Code::stale_base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(edit(c.id, c.body).code(), c.code);
  }
  // No refused edit may have stepped the version. The rows also depend on this, as they share the
  // base read at the start.
  EXPECT_EQ(versionOf("docs"), docs);
}

TEST_F(FakeMutationsTest, TrashAndRestoreMoveASubtreeInAndOutOfTheTrash) {
  const Sent trashed = post("/items/docs/trash", Schemas::Delete{.baseMetadataVersion = 1});
  ASSERT_EQ(trashed.status, 200) << trashed.body;
  EXPECT_EQ(trashed.as<Schemas::Item>().trashRootId, "docs");
  // The descendant carries the id of the item that was trashed, not its own.
  EXPECT_EQ(service_.state()->item("w1", "inner").trashRootId, "docs");
  // A trashed item is gone for the plain view's operations.
  EXPECT_EQ(post("/items/docs/trash", Schemas::Delete{.baseMetadataVersion = 2}).code(), Code::not_found);
  // Only the root of the trashed subtree comes back.
  EXPECT_EQ(post("/items/inner/restore", Schemas::Edit{.baseMetadataVersion = 2}).code(), Code::invalid_request);
  // Its old name was taken meanwhile.
  service_.state()->addFolder("w1", "root-w1", "docs", "usurper");
  // The names "docs" and "Docs" differ only by case. The refusal leaves docs trashed at version 2,
  // so the next request can use the same base.
  EXPECT_EQ(post("/items/docs/restore", Schemas::Edit{.baseMetadataVersion = 2}).code(), Code::name_collision);

  const Sent restored = post("/items/docs/restore", Schemas::Edit{.baseMetadataVersion = 2, .name = "Docs 2"});
  ASSERT_EQ(restored.status, 200) << restored.body;
  const auto item = restored.as<Schemas::Item>();
  EXPECT_FALSE(item.trashRootId);
  // Created at 1, trashed at 2, restored at 3; the new name adds no step of its own.
  EXPECT_EQ(item.metadataVersion, 3);
  EXPECT_EQ(item.restoredAtVersion, 3);
  EXPECT_EQ(item.name, "Docs 2");
  EXPECT_FALSE(service_.state()->item("w1", "inner").trashRootId);
}

TEST_F(FakeMutationsTest, TrashAndDeleteCheckTheBaseContentVersion) {
  const std::string content = *service_.state()->item("w1", "notes").contentVersionId;
  // The metadata version is right here and in the delete below, so only the content version can
  // cause the refusal.
  EXPECT_EQ(post("/items/notes/trash", Schemas::Delete{1, "other-version"}).code(), Code::stale_base);
  EXPECT_EQ(post("/items/notes/delete",
                 Schemas::PermanentDelete{.baseMetadataVersion = 1, .baseContentVersionId = "other-version"})
                .code(),
            Code::stale_base);
  // Still based on version 1, because the two refused requests changed nothing.
  EXPECT_EQ(post("/items/notes/trash", Schemas::Delete{1, content}).status, 200);
}

TEST_F(FakeMutationsTest, DeleteRemovesForGoodAndRefusesNonEmptyFoldersUnlessRecursive) {
  EXPECT_EQ(post("/items/docs/delete", Schemas::PermanentDelete{.baseMetadataVersion = 1}).code(),
            Code::folder_not_empty);
  // Emptying the folder first is the other way to delete it; inner has no children and needs no
  // recursive flag.
  const Sent receipt = post("/items/inner/delete", Schemas::PermanentDelete{.baseMetadataVersion = 1});
  ASSERT_EQ(receipt.status, 200) << receipt.body;
  EXPECT_EQ(receipt.as<Schemas::Receipt>().itemId, "inner");
  EXPECT_EQ(client().get("/workspaces/w1/items/inner?view=provider").code(), Code::not_found);

  service_.state()->addFolder("w1", "docs", "Again", "again");
  // Base 1 still holds for docs: adding or deleting a child does not step the version of its
  // parent.
  EXPECT_EQ(post("/items/docs/delete", Schemas::PermanentDelete{.baseMetadataVersion = 1, .recursive = true}).status,
            200);
  EXPECT_FALSE(service_.state()->findItem("w1", "again"));
  // A trashed item can be deleted for good too.
  service_.state()->trash("w1", "notes");
  // Trashing made the version 2. The item is deleted straight from the trash, without a restore.
  EXPECT_EQ(post("/items/notes/delete", Schemas::PermanentDelete{.baseMetadataVersion = 2}).status, 200);
}

TEST_F(FakeMutationsTest, ReadersAndStrangersAreForbiddenToWrite) {
  service_.state()->setMembership("u1", "w1", Role::reader);
  EXPECT_EQ(post("/folders", Schemas::CreateFolder{"n", "root-w1", "A"}).code(), Code::forbidden);
  EXPECT_EQ(edit("docs", Schemas::Edit{.baseMetadataVersion = 1, .name = "x"}).code(), Code::forbidden);
  // Checks the HTTP status where the lines around it check the error code.
  EXPECT_EQ(post("/items/docs/trash", Schemas::Delete{.baseMetadataVersion = 1}).status, 403);
  EXPECT_EQ(client().get("/workspaces/w1/items/docs").status, 200);

  service_.state()->removeMembership("u1", "w1");
  // A reader could still read docs a moment ago; without a membership even reading is forbidden.
  EXPECT_EQ(client().get("/workspaces/w1/items/docs").code(), Code::forbidden);
  EXPECT_EQ(post("/items/docs/delete", Schemas::PermanentDelete{.baseMetadataVersion = 1}).code(), Code::forbidden);
}

TEST_F(FakeMutationsTest, ShareLinksAreStableUntilResetAndRefusedWhenBlocked) {
  const Schemas::ShareLinkEdit copy{.action = Schemas::ShareLinkEdit::actionPayload::copy};
  const auto first = post("/items/notes/share-link", copy).as<Schemas::ShareLinkResult>();
  ASSERT_TRUE(first.url);
  EXPECT_TRUE(first.url->starts_with("https://share.vantrel.test/s/"));
  // The whole result must be equal, so a second copy may not make a new link.
  EXPECT_EQ(post("/items/notes/share-link", copy).as<Schemas::ShareLinkResult>(), first);

  // The reset names the link it replaces by the id from the first answer.
  const auto reset =
      post("/items/notes/share-link", Schemas::ShareLinkEdit{Schemas::ShareLinkEdit::actionPayload::reset, first.id})
          .as<Schemas::ShareLinkResult>();
  EXPECT_NE(reset.url, first.url);
  EXPECT_EQ(post("/items/notes/share-link",
                 Schemas::ShareLinkEdit{Schemas::ShareLinkEdit::actionPayload::revoke, "no-such-link"})
                .code(),
            Code::not_found);

  service_.state()->shareURLOverride = std::optional<std::string>("http://elsewhere/x");
  EXPECT_EQ(post("/items/notes/share-link", copy).as<Schemas::ShareLinkResult>().url, "http://elsewhere/x");
  // An override that holds no string is still an override: the answer then has no url, instead of
  // the usual one.
  service_.state()->shareURLOverride = std::optional<std::string>();
  EXPECT_FALSE(post("/items/notes/share-link", copy).as<Schemas::ShareLinkResult>().url);

  // Blocking the item refuses even copy, which succeeded just before.
  service_.state()->setPublicLinkBlocked("w1", "notes", true);
  EXPECT_EQ(post("/items/notes/share-link", copy).code(), Code::forbidden);
}

}  // namespace
}  // namespace vantrel::fake
