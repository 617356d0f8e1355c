// Upload restarts and conflict copies against the fake service: expired
// uploads, replacements the service refuses, conflict copies whose folder
// vanished, edited new files overtaken on the service, and the restart
// rules after a journaled result.
#include <set>

#include "sync/engine/pending_upload_test_support.h"

namespace vantrel::testing {
namespace {

namespace Schemas = Components::Schemas;
using Labels = std::vector<std::string>;
using ::testing::HasSubstr;

// The path has no /v1 in front. failWith takes it as it stands, while a Fault built by hand needs
// the prefix added, as the refusal test does.
constexpr const char* kFinalizePattern = "/workspaces/[^/]+/uploads/[^/]+/finalize";

class RestartsTest : public UploadTest {
 protected:
  // The base version sent is the one recorded in the file value passed in, not the service's
  // current one. An Item captured before another user's change therefore carries a stale base,
  // which is how these tests provoke a refusal. The file must have a content version, because it
  // is dereferenced unchecked.
  Publication replace(const Item& file, const std::string& parent, const std::string& name, const fs::path& source) {
    return sync_->replaceFile(file.id, *file.contentVersionId, parent, name, source, std::nullopt, {}, {});
  }
  // Another user's change, made while the test holds the fake's state.
  template <class Change>
  void asAnotherUser(Change&& change) {
    // The lock object lives to the end of the function, so several edits made in one change land
    // together: the service cannot answer between a content replacement and the move that follows
    // it.
    const fake::LockedState state = service_.state();
    change(*state);
  }
};

TEST_F(RestartsTest, AnExpiredUploadRestartsThreeTimesUnderNewKeysThenFails) {
  // Four failures cover the first attempt and its three restarts. With only three, the fourth
  // finalize would go through and nothing would be thrown.
  failWith(ErrorCode::upload_expired, "POST", kFinalizePattern, 4);
  const fs::path source = localFile("data.bin", patternedBytes(MiB));
  expectServiceError([&] { create(source); }, ErrorCode::upload_expired);

  const auto started = initiates();
  ASSERT_EQ(started.size(), 4u);
  // Sets collapse duplicates, so four entries from four requests prove that no key was used twice.
  // A missing header enters as an empty string, so two missing ones would also shrink the set and
  // fail the count.
  std::set<std::string> initiateKeys, finalizeKeys;
  for (const auto& request : started) initiateKeys.insert(request.header("Idempotency-Key").value_or(""));
  for (const auto& request : finalizes()) finalizeKeys.insert(request.header("Idempotency-Key").value_or(""));
  EXPECT_EQ(initiateKeys.size(), 4u);
  EXPECT_EQ(finalizeKeys.size(), 4u);
  // Every attempt sent the same frozen contents; the last one stays journaled.
  EXPECT_EQ(partsSent(), (std::vector<int>{1, 1, 1, 1}));
  // The row is looked up by parent and name, which do not change across restarts. The initiate key
  // inside it does change, and must be that of the fourth attempt so that a later request can pick
  // up that very upload.
  const auto journaled = entry(createKey(kRootA, "data.bin"));
  EXPECT_EQ(journaled->initiateKey, started.back().header("Idempotency-Key"));
  EXPECT_TRUE(fs::exists(pending() / journaled->snapshot));

  // The next request resumes the last upload.
  const std::size_t before = sentCount();
  // All four faults are spent by now, so this finalize succeeds. The labels hold neither an
  // initiate nor a part: the journaled upload is resumed and its single part, stored before the
  // failure, is not sent again.
  create(source);
  EXPECT_EQ(sentSince(before), (Labels{"resume", "finalize", "item"}));
}

TEST_F(RestartsTest, ARefusalAfterTheLastRestartReachesTheCallerAsTheServicesOwnError) {
  // Three expiries use up the restarts; the refusal of the replacement that
  // follows leaves as the service's error, never as the engine's private one.
  failWith(ErrorCode::upload_expired, "POST", kFinalizePattern, 3);
  // This fault has to hit one particular finalize. The expiries take finalizes 1 to 3, and the
  // fourth belongs to the last permitted restart, so the refusal arrives when no further restart
  // is left.
  fake::Fault refusal = fake::Fault::error("POST", std::string("/v1") + kFinalizePattern, ErrorCode::stale_base);
  refusal.host = FakeHost::api;
  refusal.nth = 4;  // each fault counts every finalize it matches
  service_.state()->faults.add(std::move(refusal));
  const Item original = addFileWith(kRootA, "report.pdf", "base");
  const fs::path source = localFile("mine.pdf", "mine");

  // With restarts to spare, a replacement refused for its base becomes a conflict copy, as the
  // next test shows. Here the same refusal must come out as an exception, and the original must
  // keep its contents.
  expectServiceError([&] { replace(original, kRootA, original.name, source); }, ErrorCode::stale_base);
  EXPECT_EQ(initiates().size(), 4u);
  EXPECT_EQ(storedContents(original.id), "base");
}

TEST_F(RestartsTest, ARefusedReplacementBecomesAConflictCopyInTheItemsCurrentFolder) {
  // Both rows expect the same outcome. They differ only in which request meets the changed item:
  // the initiate, or the finalize of an upload that began against a base still current.
  struct Row {
    const char* what;
    bool changedBeforeStart;  // else: after the part was sent, before finalizing
  };
  for (const Row& row : {Row{"refused at initiate", true}, Row{"refused at finalize", false}}) {
    SCOPED_TRACE(row.what);
    const Item moved = addFolder(kRootA, std::string("Moved ") + row.what);
    const Item original = addFileWith(kRootA, std::string(row.what) + ".pdf", "base");
    // The two edits serve different checks. The new content makes the base stale and causes the
    // refusal; the move makes the item's present folder differ from kRootA, the parent the caller
    // passes, so the parentId check can tell which of the two was used.
    const auto changeIt = [&] {
      asAnotherUser([&](fake::FakeState& state) {
        state.replaceContent(kWorkspaceA, original.id, "theirs");
        state.move(kWorkspaceA, original.id, moved.id);
      });
    };
    if (row.changedBeforeStart) {
      changeIt();
    } else {
      onPoint(PendingUpload::kTransferPartStored, changeIt);
    }
    const fs::path source = localFile("mine.pdf", "mine");
    const Publication publication = replace(original, kRootA, original.name, source);
    // The hook calls changeIt, which refers to this iteration's locals, so it must be gone before
    // they are. It must also not change the item again during the repetition below.
    hooks_.reached = nullptr;

    EXPECT_TRUE(publication.conflict);
    EXPECT_NE(publication.item.id, original.id);
    EXPECT_EQ(publication.item.parentId, moved.id);
    // The marker goes between stem and extension: "refused at initiate.pdf" becomes "refused at
    // initiate (conflict <id>).pdf", where the id is that of the copy and not of the original.
    EXPECT_EQ(publication.item.name, std::string(row.what) + " (conflict " + publication.item.id + ").pdf");
    EXPECT_EQ(storedContents(publication.item.id), "mine");
    EXPECT_EQ(storedContents(original.id), "theirs");
    // The replacement's journal row now holds the copy: a repetition replays it.
    const std::size_t before = sentCount();
    // The arguments are the same as before, stale base included, yet the answer must equal the
    // first one, conflict flag and all. A single item request means that nothing was initiated,
    // sent or finalized again.
    EXPECT_EQ(replace(original, kRootA, original.name, source), publication);
    EXPECT_EQ(sentSince(before), (Labels{"item"}));
    EXPECT_TRUE(pendingFiles().empty());
  }
}

TEST_F(RestartsTest, AVanishedReplacementIsCopiedToItsJournaledParentOrTheRoot) {
  struct Row {
    const char* what;
    bool parentGoneToo;
  };
  for (const Row& row : {Row{"parent kept", false}, Row{"parent gone", true}}) {
    SCOPED_TRACE(row.what);
    const Item folder = addFolder(kRootA, row.what);
    const Item original = addFileWith(folder.id, "notes.txt", "base");
    asAnotherUser([&](fake::FakeState& state) {
      // Deleting the folder takes the file in it along, so the item to replace is missing in both
      // rows. Only the second row also removes the parent named by the request, which leaves the
      // root as the place for the copy.
      state.deletePermanently(kWorkspaceA, row.parentGoneToo ? folder.id : original.id);
    });
    const Publication publication = replace(original, folder.id, "notes.txt", localFile("notes.txt", "mine"));
    EXPECT_TRUE(publication.conflict);
    EXPECT_EQ(publication.item.parentId, row.parentGoneToo ? std::string(kRootA) : folder.id);
    EXPECT_EQ(publication.item.name, "notes (conflict " + publication.item.id + ").txt");
    EXPECT_EQ(storedContents(publication.item.id), "mine");
  }
}

TEST_F(RestartsTest, AConflictCopyWhoseFolderVanishesMovesToTheRootUnderItsNameAndId) {
  const Item folder = addFolder(kRootA, "Drafts");
  // The folder goes after the part is stored and before the finalize. The first upload was thus
  // initiated against a folder that still existed, and the loss shows only when the service is
  // asked to publish.
  onPoint(PendingUpload::kTransferPartStored,
          [&] { asAnotherUser([&](fake::FakeState& state) { state.deletePermanently(kWorkspaceA, folder.id); }); });
  // The true argument asks for a conflict copy from the start, with no earlier item to conflict
  // with. The tests that create a plain new file through the same call pass false.
  const Publication publication =
      sync_->createFile(kIntent, folder.id, "draft.txt", localFile("draft.txt", "draft"), true, {}, {});

  // The row is still found under the key made from the vanished folder, although its target now
  // names the root. The key follows the caller's request, so a repetition with the old folder id
  // finds the moved copy.
  const auto journaled = entry(createKey(folder.id, "draft.txt"));
  const auto& target = std::get<Schemas::NewFile>(journaled->request.target);
  EXPECT_EQ(target.parentId, kRootA);
  EXPECT_EQ(publication.item.parentId, kRootA);
  EXPECT_EQ(publication.item.id, target.itemId);
  EXPECT_EQ(publication.item.name, "draft (conflict " + target.itemId + ").txt");
  EXPECT_TRUE(publication.conflict);
  // One initiate names the folder and the second names the root.
  EXPECT_EQ(initiates().size(), 2u);
}

TEST_F(RestartsTest, APlainNewFileWhoseFolderVanishesFails) {
  const Item folder = addFolder(kRootA, "Drafts");
  onPoint(PendingUpload::kTransferPartStored,
          [&] { asAnotherUser([&](fake::FakeState& state) { state.deletePermanently(kWorkspaceA, folder.id); }); });
  const fs::path source = localFile("draft.txt", "draft");
  // A new file that is no conflict copy is not moved elsewhere on its own: the loss of its folder
  // reaches the caller, and the single initiate below shows that no restart was tried.
  expectServiceError([&] { create(source, "draft.txt", folder.id); }, ErrorCode::not_found);
  EXPECT_EQ(initiates().size(), 1u);
  const auto journaled = entry(createKey(folder.id, "draft.txt"));
  // The failure leaves the row and its snapshot in place with the target unchanged, so the
  // contents of the attempt are not lost.
  EXPECT_EQ(std::get<Schemas::NewFile>(journaled->request.target).parentId, folder.id);
  EXPECT_TRUE(fs::exists(pending() / journaled->snapshot));
}

TEST_F(RestartsTest, AnEditedNewFileOvertakenOnTheServiceIsRepublishedOnceAsAConflictCopy) {
  const Item folder = addFolder(kRootA, "Notes");
  const fs::path source = localFile("todo.txt", "first draft");
  const auto createTodo = [&] { return sync_->createFile(kIntent, folder.id, "todo.txt", source, false, {}, {}); };
  // The interruption comes after the service has published "first draft" but before the caller
  // receives a publication. The journal already knows the item's id, which is how the test learns
  // it.
  interruptAt(PendingUpload::kTransferFinalized, [&] { createTodo(); });
  const std::string published = entry(createKey(folder.id, "todo.txt"))->targetItemID();
  // The user edits the file while someone else changes the published one.
  writeText(source, "second draft");
  asAnotherUser([&](fake::FakeState& state) { state.replaceContent(kWorkspaceA, published, "their draft"); });

  const Publication copy = createTodo();
  // Local and published contents have both moved on from "first draft". Neither may overwrite the
  // other, so the published item keeps its id and "their draft", and the user's text goes out
  // under a new id even though the caller passed false for a conflict copy.
  EXPECT_TRUE(copy.conflict);
  EXPECT_NE(copy.item.id, published);
  EXPECT_EQ(copy.item.parentId, folder.id);
  EXPECT_EQ(copy.item.name, "todo (conflict " + copy.item.id + ").txt");
  EXPECT_EQ(storedContents(copy.item.id), "second draft");
  EXPECT_EQ(storedContents(published), "their draft");

  // Repeating the request replays both publications: no third file.
  EXPECT_EQ(createTodo().item.id, copy.item.id);
  EXPECT_EQ(service_.state()->children(kWorkspaceA, folder.id, false).size(), 2u);
  // One finalize published the first draft and one the copy. The repetition just above adds none.
  EXPECT_EQ(effects("finalizeUpload").carriedOut, 2);
  EXPECT_TRUE(pendingFiles().empty());
}

TEST_F(RestartsTest, TheRestartRulesAlsoFollowAReadBackAfterTheResultWasJournaled) {
  // A conflict copy is finalized and journaled, then its folder goes, and
  // the copy with it, before the read-back: the copy is published again in
  // the root, even by a repetition after the restart was cut short.
  const Item folder = addFolder(kRootA, "Shared");
  const fs::path source = localFile("plan.txt", "plan");
  const std::string key = createKey(folder.id, "plan.txt");
  const auto createPlan = [&] { return sync_->createFile(kIntent, folder.id, "plan.txt", source, true, {}, {}); };
  // Both points are reached in one call: the first removes the folder with the finalized copy in
  // it, and the second then cuts off the restart this causes. The exception therefore strikes
  // between the rewriting of the journal and the new upload.
  hooks_.reached = [&](std::string_view point) {
    if (point == PendingUpload::kTransferFinalized) {
      asAnotherUser([&](fake::FakeState& state) { state.deletePermanently(kWorkspaceA, folder.id); });
    }
    if (point == PendingUpload::kTransferRestarted) throw Interrupted();
  };
  EXPECT_THROW(createPlan(), Interrupted);
  hooks_.reached = nullptr;
  const auto restarted = entry(key);
  EXPECT_EQ(std::get<Schemas::NewFile>(restarted->request.target).parentId, kRootA);
  // The row carried a result when the first finalize was journaled. The restart must clear it
  // together with changing the parent, because that result describes a copy that no longer exists.
  EXPECT_FALSE(restarted->result);
  EXPECT_EQ(effects("finalizeUpload").carriedOut, 1);

  const Publication publication = createPlan();
  EXPECT_EQ(publication.item.parentId, kRootA);
  // The repetition goes on from the row as the interrupted restart left it. It uses the item id
  // already chosen there, so a second interruption would not scatter copies under different ids.
  EXPECT_EQ(publication.item.id, restarted->targetItemID());
  EXPECT_EQ(entry(key)->result->parentId, kRootA);
  EXPECT_EQ(storedContents(publication.item.id), "plan");
  // The first finalize made the copy that vanished with its folder, the second the one in the
  // root.
  EXPECT_EQ(effects("finalizeUpload").carriedOut, 2);
}

}  // namespace
}  // namespace vantrel::testing
