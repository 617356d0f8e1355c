// Modifying items through the extension against the fake service: the
// branch table (which engine calls run, in which order, with which observed
// version, and what is answered), the roots' date-only changes, conflict
// copies, the refusals, collisions and the trash log lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <vector>

#include "VantrelFileProvider/provider_extension_writes_test_support.h"

namespace vantrel::testing {
namespace {

using fp::ItemFields;
using fp::ItemIdentifier;
using Item = Components::Schemas::Item;
using Labels = std::vector<std::string>;

// Each test starts with a mounted account and a folder, Drafts, in workspace A's root that serves
// as the target of moves. Writes are judged by their position in the fake service's request log: a
// test notes requestCount(), makes its change and hands the number to writesSince().
class ModifyTest : public WritesTest {
 protected:
  void SetUp() override {
    WritesTest::SetUp();
    startAccount();
    drafts = fake.state()->addFolder(kWorkspaceA, kRootA, "Drafts");
  }

  // The writes that reached the service since request number `since`, in
  // order: restore, trash, upload (a new upload), edit, delete.
  Labels writesSince(std::size_t since) const {
    // The patterns exclude one another, so one request yields at most one label. `[^/]+` stops at
    // a slash and the whole line has to match, so a request with further path segments after
    // `uploads` gets no label and does not count as a second upload.
    static const std::vector<std::pair<std::regex, std::string>> kinds{
        {std::regex("POST /v1/workspaces/[^/]+/items/[^/]+/restore"), "restore"},
        {std::regex("POST /v1/workspaces/[^/]+/items/[^/]+/trash"), "trash"},
        {std::regex("POST /v1/workspaces/[^/]+/uploads"), "upload"},
        {std::regex("PATCH /v1/workspaces/[^/]+/items/[^/]+"), "edit"},
        {std::regex("POST /v1/workspaces/[^/]+/items/[^/]+/delete"), "delete"}};
    Labels labels;
    // This has to be the same query as in requestCount(), because `since` is an index into its
    // result: if 12 requests were there before, reading starts at index 12, the first new one.
    const auto requests = fake.requests(fake::FakeHost::api, "", ".*");
    for (std::size_t i = since; i < requests.size(); ++i) {
      // The query string is cut off before matching. Without a '?' find() gives npos, and substr()
      // then keeps the whole target.
      const std::string line = requests[i].method + " " + requests[i].target.substr(0, requests[i].target.find('?'));
      for (const auto& [pattern, label] : kinds) {
        if (std::regex_match(line, pattern)) labels.push_back(label);
      }
    }
    return labels;
  }
  std::size_t requestCount() const { return fake.requests(fake::FakeHost::api, "", ".*").size(); }
  // The observed version the last edit was sent with.
  std::int64_t lastEditBase() const {
    // Call this after an edit has been sent, since back() on an empty list is undefined. at()
    // throws when the body lacks the field, which fails the test.
    const auto edits = fake.requests(fake::FakeHost::api, "PATCH", ".*");
    return nlohmann::json::parse(edits.back().body).at("baseMetadataVersion").get<std::int64_t>();
  }

  Item drafts;
};

// The cases run in turn on one account and one service state, each with a new file of its own.
// What they leave behind adds up, which is why the signals are counted once, after the last case.
TEST_F(ModifyTest, BranchesRunTheirEngineCallsInOrder) {
  struct Arranged {
    std::shared_ptr<const fp::Item> item;  // as the user left it
    // The version the change claims to start from. Cases that trash the file first take it from
    // the record trash() returned, so that the base is not stale by the time of the request.
    fp::ItemVersion base;
    std::optional<std::filesystem::path> contents;
  };
  struct Case {
    const char* label;
    // A function, because the file does not exist until the loop reaches the case. It may also
    // change the service's state before the request is made.
    std::function<Arranged(const Item& file)> arrange;  // given a fresh file in the workspace root
    ItemFields changed;
    // The exact writes in order; a read that the extension makes on the way has no label and does
    // not show up here.
    Labels sent;
    // The fields the answer must hand back as not yet applied.
    ItemFields pending;
    bool fetch;
    // May be null when the common checks in the loop say enough.
    std::function<void(const fp::Item& answered, const Item& file)> check;
  };
  // Gives the item the file's own identifier with the parent and name the user chose, so a case
  // differs from the service's record just where it means to.
  const auto asIs = [this](const Item& file, ItemIdentifier parent, std::string name) {
    return itemAs(inA(file.id), std::move(parent), std::move(name));
  };
  const std::vector<Case> cases{
      {"rename only",
       [&](const Item& f) { return Arranged{asIs(f, inA(kRootA), "renamed.txt"), versionOf(f), {}}; },
       ItemFields::filename, {"edit"}, {}, false,
       [&](const fp::Item& answered, const Item& f) {
         EXPECT_EQ(answered.filename(), "renamed.txt");
         // With no upload before it, the edit goes out with the metadata version of the base,
         // unlike in the combined case further down.
         EXPECT_EQ(lastEditBase(), f.metadataVersion);
       }},
      {"a plain move tries the restore, then edits",
       [&](const Item& f) { return Arranged{asIs(f, inA(drafts.id), f.name), versionOf(f), {}}; },
       ItemFields::parentItemIdentifier, {"edit"}, {}, false,
       [&](const fp::Item& answered, const Item&) { EXPECT_EQ(answered.parentItemIdentifier(), inA(drafts.id)); }},
      {"a trashed top moved out is restored and nothing else is sent",
       [&](const Item& f) {
         // Trashed directly in the fake's state, so this is not one of the extension's own writes.
         const Item trashed = fake.state()->trash(kWorkspaceA, f.id);
         return Arranged{asIs(f, inA(drafts.id), f.name), versionOf(trashed), {}};
       },
       ItemFields::parentItemIdentifier, {"restore"}, {}, false,
       [&](const fp::Item& answered, const Item& f) {
         // The new parent is in place although no edit was sent: the one restore request both
         // takes the item out of the trash and puts it into Drafts.
         EXPECT_EQ(answered.parentItemIdentifier(), inA(drafts.id));
         EXPECT_FALSE(recordInA(f.id).trashRootId);
       }},
      {"move, rename and contents: restore attempt, replace, edit at the published version",
       [&](const Item& f) {
         // The restore attempt named in the label leaves no request for a file that is not in the
         // trash, so `sent` holds just the upload and the edit. The upload has to come first,
         // because the edit uses the version it produced.
         return Arranged{asIs(f, inA(drafts.id), "final.txt"), versionOf(f), localFile("final.txt", "new words")};
       },
       ItemFields::parentItemIdentifier | ItemFields::filename | ItemFields::contents, {"upload", "edit"}, {}, false,
       [&](const fp::Item& answered, const Item& f) {
         EXPECT_EQ(answered.filename(), "final.txt");
         EXPECT_EQ(answered.parentItemIdentifier(), inA(drafts.id));
         EXPECT_GT(lastEditBase(), f.metadataVersion);  // the publication's version, not the base
         EXPECT_NE(recordInA(f.id).contentVersionId, f.contentVersionId);
       }},
      {"to the trash with contents: trashed, contents still pending",
       [&](const Item& f) {
         return Arranged{asIs(f, ItemIdentifier::trashContainer(), f.name), versionOf(f),
                         localFile("t.txt", "unsent")};
       },
       ItemFields::parentItemIdentifier | ItemFields::contents, {"trash"}, ItemFields::contents, false,
       [&](const fp::Item& answered, const Item& f) {
         EXPECT_EQ(answered.parentItemIdentifier(), ItemIdentifier::trashContainer());
         // The service still has the old content version: the new bytes were not sent, and the
         // answer reports that by returning `contents` as pending instead of failing.
         EXPECT_EQ(recordInA(f.id).contentVersionId, f.contentVersionId);
       }},
      {"contents only",
       [&](const Item& f) { return Arranged{asIs(f, inA(kRootA), f.name), versionOf(f), localFile("c.txt", "v2")}; },
       ItemFields::contents, {"upload"}, {}, false,
       [&](const fp::Item& answered, const Item& f) {
         // The answer has to carry the new content version, not the one the request was based on.
         EXPECT_NE(answered.itemVersion()->contentVersion, versionOf(f).contentVersion);
       }},
      {"contents of an item left in the trash become a copy in its service folder",
       [&](const Item& f) {
         // Here the base is current, yet two uploads are expected, as in the conflict copy test
         // below. The file itself stays in the trash, and the answer still names it rather than
         // the copy, with a fetch requested so that its local contents are replaced.
         const Item trashed = fake.state()->trash(kWorkspaceA, f.id);
         return Arranged{asIs(f, ItemIdentifier::trashContainer(), f.name), versionOf(trashed),
                         localFile("c.txt", "v3")};
       },
       ItemFields::contents, {"upload", "upload"}, {}, true,
       [&](const fp::Item&, const Item& f) { EXPECT_TRUE(recordInA(f.id).trashRootId); }},
      {"left in the trash with nothing to send",
       [&](const Item& f) {
         // The changed set of this case is `filename - filename`, that is, the empty set. The
         // request must still be answered with the item, without a write.
         const Item trashed = fake.state()->trash(kWorkspaceA, f.id);
         return Arranged{asIs(f, ItemIdentifier::trashContainer(), f.name), versionOf(trashed), {}};
       },
       ItemFields::filename - ItemFields::filename, {}, {}, false, nullptr},
      {"only fields that are not sent",
       [&](const Item& f) { return Arranged{asIs(f, inA(kRootA), f.name), versionOf(f), {}}; },
       ItemFields(64), {}, {}, false, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The counter gives file1.txt, file2.txt and so on. Cases leave their files in the root, so a
    // repeated name would bring a collision into the next case.
    const Item file = fake.state()->addFile(kWorkspaceA, kRootA, "file" + std::to_string(++n) + ".txt", "v1");
    const Arranged arranged = c.arrange(file);
    // Counted after arrange(), so that nothing done while setting up is taken for a write of the
    // request.
    const std::size_t before = requestCount();
    WriteAnswer answer;
    modify(arranged.item, arranged.base, c.changed, answer, arranged.contents);
    // A failed ASSERT leaves the test and skips the remaining cases; the EXPECT checks below let
    // the table go on.
    ASSERT_TRUE(answer.await());
    ASSERT_NE(answer.item, nullptr) << answer.failure();
    EXPECT_EQ(writesSince(before), c.sent);
    EXPECT_EQ(answer.pending, c.pending);
    EXPECT_EQ(answer.shouldFetch, c.fetch);
    // Holds for the conflict copy as well: the answer is about the item that was asked for, not
    // about the new one.
    EXPECT_EQ(answer.item->itemIdentifier(), inA(file.id));
    if (c.check) c.check(*answer.item, file);
  }
  // Ends the extension before counting, so that signals still on their way are included.
  extension.reset();
  // Nine cases give ten signals, so the cases that send nothing to the service signal too.
  EXPECT_EQ(workingSetSignals(), cases.size() + 1);  // and one at once for the conflict copy
}

TEST_F(ModifyTest, DateOnlyChangesOfTheRootsSendNothing) {
  const auto entry = account->catalog().workspaces[0];
  const std::size_t before = requestCount();
  for (const ItemIdentifier& root : {ItemIdentifier::rootContainer(), inA(kRootA)}) {
    // The second set is empty: a request that names no changed field gets the same answer as a
    // date change.
    for (const ItemFields changed : {ItemFields::contentModificationDate, ItemFields()}) {
      WriteAnswer answer;
      // The default base version is accepted here because nothing is sent with it. The odd name is
      // no rename either, since `filename` is not in the changed set.
      modify(itemAs(root, ItemIdentifier::rootContainer(), "whatever"), {}, changed, answer);
      ASSERT_TRUE(answer.await());
      ASSERT_NE(answer.item, nullptr) << answer.failure();
      EXPECT_EQ(answer.item->itemIdentifier(), root);
      EXPECT_TRUE(answer.pending.isEmpty());
      EXPECT_FALSE(answer.shouldFetch);
    }
  }
  EXPECT_EQ(writesSince(before), Labels{});
  // Not even a read under a workspace path was made, so both roots are answered from what the
  // extension already holds.
  EXPECT_EQ(apiRequests("GET", "/v1/workspaces/.*"), 0u);

  WriteAnswer renamed;
  // A rename of the same root is refused. The base is its current version, so the refusal comes
  // from the permission and not from the version.
  modify(itemAs(inA(kRootA), ItemIdentifier::rootContainer(), "other"), versionOf(recordInA(kRootA)),
         ItemFields::filename, renamed);
  ASSERT_TRUE(renamed.await());
  EXPECT_EQ(renamed.code(), CocoaError::fileWriteNoPermission);
}

TEST_F(ModifyTest, AConflictCopyAnswersWithAFetchAndSignalsTwice) {
  const Item file = fake.state()->addFile(kWorkspaceA, kRootA, "report.txt", "v1");
  // `file` is a copy taken before this change, so versionOf(file) below still describes "v1" while
  // the service has moved on.
  fake.state()->replaceContent(kWorkspaceA, file.id, "changed on the service");  // the base is now stale
  const std::size_t before = requestCount();
  WriteAnswer answer;
  modify(itemAs(inA(file.id), inA(kRootA), "renamed report.txt"), versionOf(file),
         ItemFields::contents | ItemFields::filename, answer, localFile("report.txt", "local words"));
  ASSERT_TRUE(answer.await());
  ASSERT_NE(answer.item, nullptr) << answer.failure();
  EXPECT_TRUE(answer.shouldFetch);
  // Nothing is pending although the rename was not sent: it is dropped, not put off, and the fetch
  // brings back the service's name and contents.
  EXPECT_TRUE(answer.pending.isEmpty());
  EXPECT_EQ(answer.item->filename(), "report.txt");  // the rename of the same request is not sent
  // The first signal must be out before the completion runs. The second follows later, so the next
  // line has to wait for it instead of reading the count once.
  EXPECT_EQ(answer.signalsAtAnswer, 1u);
  EXPECT_TRUE(eventually([&] { return workingSetSignals() == 2; }));
  EXPECT_EQ(writesSince(before), (Labels{"upload", "upload"}));  // refused as a replacement, sent as a copy
}

TEST_F(ModifyTest, RequestsThatCannotModify) {
  const Item file = fake.state()->addFile(kWorkspaceA, kRootA, "notes.txt", "v1");
  // Differs in case from the "other.TXT" used below, so the collision has to be found without
  // regard to case.
  const Item other = fake.state()->addFile(kWorkspaceA, kRootA, "Other.txt", "v1");
  // Just the metadata half is spoiled; the content half stays valid, so the error can be pinned to
  // the metadata version.
  fp::ItemVersion undecodable = versionOf(file);
  undecodable.metadataVersion = Bytes{'0'};
  fp::ItemVersion withoutContent = versionOf(file);
  withoutContent.contentVersion.clear();
  // Same parent and name as on the service. Cases using it fail because of their base, contents or
  // options, not because of the item.
  const auto asIs = itemAs(inA(file.id), inA(kRootA), "notes.txt");
  struct Case {
    const char* label;
    std::shared_ptr<const fp::Item> item;
    fp::ItemVersion base;
    ItemFields changed;
    std::optional<std::filesystem::path> contents;
    fp::ModifyItemOptions options;
    std::int64_t code;
  };
  // The rows share one file and versions read up front. This works because each row is refused:
  // one that went through would change the file's version and make the base of the later rows
  // stale.
  const std::vector<Case> cases{
      {"an undecodable base", asIs, undecodable, ItemFields::filename, {}, {}, fp::Error::versionNoLongerAvailable},
      {"contents without a file", asIs, versionOf(file), ItemFields::contents, {}, {}, fp::Error::cannotSynchronize},
      {"contents without a base content version", asIs, withoutContent, ItemFields::contents,
       localFile("n.txt", "x"), {}, fp::Error::cannotSynchronize},
      {"an option this system does not offer", asIs, versionOf(file), ItemFields::filename, {},
       fp::ModifyItemOptions(2), CocoaError::featureUnsupported},
      {"a rename onto another item's name", itemAs(inA(file.id), inA(kRootA), "other.TXT"), versionOf(file),
       ItemFields::filename, {}, {}, fp::Error::filenameCollision},
      {"a move into another workspace", itemAs(inA(file.id), inB(kRootB), "notes.txt"), versionOf(file),
       ItemFields::parentItemIdentifier, {}, {}, fp::Error::cannotSynchronize},
      {"a reader's item", itemAs(inB(kItem), inB(kRootB), "x.txt"), versionOf(file), ItemFields::filename, {}, {},
       CocoaError::fileWriteNoPermission},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteAnswer answer;
    modify(c.item, c.base, c.changed, answer, c.contents, c.options);
    ASSERT_TRUE(answer.await());
    EXPECT_EQ(answer.item, nullptr);
    EXPECT_EQ(answer.code(), c.code) << answer.failure();
    // A collision error also carries the item that already holds the name, so that the system can
    // tell which one is in the way.
    if (c.code == fp::Error::filenameCollision) {
      ASSERT_NE(answer.carriedItem(), nullptr);
      EXPECT_EQ(answer.carriedItem()->itemIdentifier(), inA(other.id));  // never the item itself
    }
  }
  extension.reset();
  // Refused requests must not signal, in contrast to the successful ones above, which signal even
  // when nothing was sent.
  EXPECT_EQ(workingSetSignals(), 0u);
}

TEST_F(ModifyTest, ContentsOfATrashedItemWithoutAFolderAreRefused) {
  const Item folder = fake.state()->addFolder(kWorkspaceA, kRootA, "Old");
  const Item file = fake.state()->addFile(kWorkspaceA, folder.id, "inside.txt", "v1");
  fake.state()->trash(kWorkspaceA, file.id);
  // A copy of a trashed item's contents goes into the item's folder on the service. With the
  // parent cleared there is no place for it, so the request ends with noSuchItem.
  fake.state()->item(kWorkspaceA, file.id).parentId.reset();
  WriteAnswer answer;
  modify(itemAs(inA(file.id), ItemIdentifier::trashContainer(), "inside.txt"), versionOf(file), ItemFields::contents,
         answer, localFile("inside.txt", "v2"));
  ASSERT_TRUE(answer.await());
  EXPECT_EQ(answer.code(), fp::Error::noSuchItem) << answer.failure();
}

TEST_F(ModifyTest, MovingToTheTrashLogsTheItemAndBothVersions) {
  const Item file = fake.state()->addFile(kWorkspaceA, kRootA, "old.txt", "v1");
  WriteAnswer answer;
  modify(itemAs(inA(file.id), ItemIdentifier::trashContainer(), "old.txt"), versionOf(file),
         ItemFields::parentItemIdentifier, answer);
  ASSERT_TRUE(answer.await());
  ASSERT_NE(answer.item, nullptr) << answer.failure();
  // Read after the answer, because trashing gives the record a new metadata version. The first log
  // line shows the base, the second this one.
  const std::int64_t trashedAt = recordInA(file.id).metadataVersion;
  std::vector<std::string> lines;
  for (const auto& entry : logs.entries()) {
    if (entry.category == "finder") lines.push_back(entry.message);
  }
  // Compares the whole list, so a further line in this category or a swapped order fails the test.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "modifyItem to Trash: " + file.id + " at metadata " + std::to_string(file.metadataVersion),
                       "Trash acknowledged: " + file.id + " at metadata " + std::to_string(trashedAt)}));
}

}  // namespace
}  // namespace vantrel::testing
