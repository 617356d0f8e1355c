// Creating folders and files through the extension against the fake service:
// the answers and their pending fields, the working-set signal after
// success, the write permission, collisions, deletion-conflicted templates,
// the journal's replay of a repeated delivery, and the upload progress.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "VantrelFileProvider/finder_item.h"
#include "VantrelFileProvider/finder_writes.h"
#include "VantrelFileProvider/provider_extension_writes_test_support.h"

namespace vantrel::testing {
namespace {

using fp::ItemIdentifier;
using Code = Components::Schemas::_Error::codePayload;

// These patterns are matched against request paths, both to count requests and to inject faults.
// The counts rely on the collection path alone matching: an upload also posts to a deeper
// `/finalize` path, and the tests that expect one request per upload would fail if that were
// counted too.
constexpr const char* kFolders = "/v1/workspaces/[^/]+/folders";
constexpr const char* kUploads = "/v1/workspaces/[^/]+/uploads";

class CreateTest : public WritesTest {
 protected:
  // The account is started after the base set-up, so each test body begins with a started account
  // and no requests of its own.
  void SetUp() override {
    WritesTest::SetUp();
    startAccount();
  }
};

TEST_F(CreateTest, AFolderIsMadeOnceAndTheWorkingSetSignalledAfterTheAnswer) {
  // One template object serves both deliveries, so its identifier, parent and name are the same in
  // each; a second template with a new identifier would be a different request.
  const auto folder = newItem("new-folder-1", inA(kRootA), "Drafts", true);
  WriteAnswer first;
  const auto progress = create(folder, first);
  EXPECT_EQ(progress->totalUnitCount(), ProviderExtension::kWriteUnits);
  ASSERT_TRUE(first.await());
  ASSERT_NE(first.item, nullptr) << first.failure();
  EXPECT_EQ(first.item->filename(), "Drafts");
  EXPECT_EQ(first.item->parentItemIdentifier(), inA(kRootA));
  EXPECT_TRUE(first.pending.isEmpty());
  EXPECT_FALSE(first.shouldFetch);
  // The signal must come after the completion handler, so none is counted at the moment of the
  // answer. It may still be on its way when await() returns, which is why the next check polls.
  EXPECT_EQ(first.signalsAtAnswer, 0u);
  EXPECT_TRUE(eventually([&] { return workingSetSignals() == 1; }));
  EXPECT_EQ(progress->completedUnitCount(), ProviderExtension::kWriteUnits);

  WriteAnswer repeated;  // the system delivers the same template again
  create(folder, repeated);
  ASSERT_TRUE(repeated.await());
  ASSERT_NE(repeated.item, nullptr) << repeated.failure();
  // The same identifier together with a single POST shows that the repeat was answered from the
  // journal and did not make a second folder.
  EXPECT_EQ(repeated.item->itemIdentifier(), first.item->itemIdentifier());
  EXPECT_EQ(apiRequests("POST", kFolders), 1u);
  // A replayed success signals as well, so two deliveries give two signals although the service
  // was asked to create only once.
  EXPECT_TRUE(eventually([&] { return workingSetSignals() == 2; }));
  EXPECT_EQ(signals(), (std::vector<ItemIdentifier>{ItemIdentifier::workingSet(), ItemIdentifier::workingSet()}));
}

TEST_F(CreateTest, FilesAreUploadedFromTheContents) {
  struct Case {
    const char* name;
    bool answersType;
  };
  // The second template states no content type. With contents supplied it must still become a
  // file, which the check against the folder type confirms.
  for (const Case& c : {Case{"notes.txt", true}, Case{"untyped", false}}) {
    SCOPED_TRACE(c.name);
    WriteAnswer answer;
    const auto source = localFile(c.name, std::string("contents of ") + c.name);
    create(newItem(std::string("new-") + c.name, inA(kRootA), c.name, false, c.answersType), answer, source);
    ASSERT_TRUE(answer.await());
    ASSERT_NE(answer.item, nullptr) << answer.failure();
    EXPECT_EQ(answer.item->filename(), c.name);
    EXPECT_TRUE(answer.pending.isEmpty());
    EXPECT_FALSE(answer.shouldFetch);
    EXPECT_NE(answer.item->contentType(), fp::ContentType::folder());
  }
  EXPECT_EQ(apiRequests("POST", kUploads), 2u);
}

TEST_F(CreateTest, RequestsThatCannotCreate) {
  struct Case {
    const char* label;
    std::shared_ptr<const fp::Item> itemTemplate;
    bool withContents;
    std::int64_t code;
  };
  // The first two rows aim at a writable workspace and fail only for lack of contents. The last
  // two aim at a reader's workspace; the file row does supply contents, so the permission is the
  // only thing left to refuse it.
  const std::vector<Case> cases{
      {"a file without contents", newItem("t1", inA(kRootA), "a.txt", false), false, fp::Error::cannotSynchronize},
      {"an untyped template without contents", newItem("t2", inA(kRootA), "b", false, false), false,
       fp::Error::cannotSynchronize},
      {"a folder in a reader's workspace", newItem("t3", inB(kRootB), "Drafts", true), false,
       CocoaError::fileWriteNoPermission},
      {"a file in a reader's workspace", newItem("t4", inB(kRootB), "c.txt", false), true,
       CocoaError::fileWriteNoPermission},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteAnswer answer;
    create(c.itemTemplate, answer, c.withContents ? std::optional(localFile("c.txt", "c")) : std::nullopt);
    ASSERT_TRUE(answer.await());
    EXPECT_EQ(answer.item, nullptr);
    EXPECT_EQ(answer.code(), c.code) << answer.failure();
  }
  // The refusals happen before anything is sent, so neither a folder nor an upload request may
  // reach the service.
  EXPECT_EQ(apiRequests("POST", kFolders) + apiRequests("POST", kUploads), 0u);
  // A signal follows its answer, so a zero read straight after await() would prove little. The
  // count is read only once the extension is gone.
  extension.reset();
  EXPECT_EQ(workingSetSignals(), 0u);
}

TEST_F(CreateTest, ANameCollisionAnswersWithTheItemAlreadyThere) {
  // The names differ in case only: "drafts" is requested while "Drafts" exists. The answer must
  // carry the existing item with the service's spelling, not the one asked for.
  const auto drafts = fake.state()->addFolder(kWorkspaceA, kRootA, "Drafts");
  WriteAnswer folder;
  create(newItem("t1", inA(kRootA), "drafts", true), folder);
  ASSERT_TRUE(folder.await());
  EXPECT_EQ(folder.code(), fp::Error::filenameCollision);
  ASSERT_NE(folder.carriedItem(), nullptr);
  EXPECT_EQ(folder.carriedItem()->itemIdentifier(), inA(drafts.id));
  EXPECT_EQ(folder.carriedItem()->filename(), "Drafts");

  // The same rule holds on the upload path, where "notes.TXT" collides with "Notes.txt".
  const auto notes = fake.state()->addFile(kWorkspaceA, kRootA, "Notes.txt", "old");
  WriteAnswer file;
  create(newItem("t2", inA(kRootA), "notes.TXT", false), file, localFile("notes.TXT", "new"));
  ASSERT_TRUE(file.await());
  EXPECT_EQ(file.code(), fp::Error::filenameCollision) << file.failure();
  ASSERT_NE(file.carriedItem(), nullptr);
  EXPECT_EQ(file.carriedItem()->itemIdentifier(), inA(notes.id));
}

TEST_F(CreateTest, ACollisionWithoutACollidingChildIsTheServicesError) {
  // The fault reports a collision although the parent holds no such child. The lookup then finds
  // nothing to carry, and the plain collision error is the answer.
  fake.state()->faults.add(fake::Fault::error("POST", kFolders, Code::name_collision));
  WriteAnswer unfound;
  create(newItem("t1", inA(kRootA), "Drafts", true), unfound);
  ASSERT_TRUE(unfound.await());
  EXPECT_EQ(unfound.code(), fp::Error::filenameCollision);
  EXPECT_EQ(unfound.carriedItem(), nullptr);

  fake.state()->faults.add(fake::Fault::error("POST", kFolders, Code::name_collision));
  // Here the lookup of the parent's children fails too. Its error replaces the collision, so the
  // answer is noSuchItem rather than filenameCollision.
  fake.state()->faults.add(fake::Fault::error("GET", "/v1/workspaces/[^/]+/items/[^/]+/children", Code::not_found));
  WriteAnswer failedLookup;
  create(newItem("t2", inA(kRootA), "Drafts", true), failedLookup);
  ASSERT_TRUE(failedLookup.await());
  EXPECT_EQ(failedLookup.code(), fp::Error::noSuchItem);
}

TEST_F(CreateTest, DeletionConflictedTemplates) {
  const auto notes = fake.state()->addFile(kWorkspaceA, kRootA, "notes.txt", "service contents");
  const auto conflicted = fp::CreateItemOptions::deletionConflicted;
  // The three versions differ in what can be done with them: a complete one allows the item's
  // contents to be replaced, one without a content version leaves no base to replace, and one
  // whose metadata version is the byte 'x' cannot be decoded.
  const fp::ItemVersion withContent = versionOf(notes);
  const fp::ItemVersion withoutContent{{}, versionOf(notes).metadataVersion};
  const fp::ItemVersion undecodable{withContent.contentVersion, Bytes{'x'}};

  struct Refused {
    const char* label;
    ItemIdentifier identifier;
    std::optional<fp::ItemVersion> version;
    std::int64_t code;
  };
  // The first three rows keep a valid version and vary the identifier; the last keeps a valid
  // identifier and breaks the version. Each row thus has one reason to be refused.
  for (const Refused& c : std::vector<Refused>{
           {"an identifier of no item here", ItemIdentifier("t-unknown"), withContent, fp::Error::cannotSynchronize},
           {"the workspace root", inA(kRootA), withContent, fp::Error::cannotSynchronize},
           {"another workspace's item", inB(kItem), withContent, fp::Error::cannotSynchronize},
           {"an undecodable version", inA(notes.id), undecodable, fp::Error::versionNoLongerAvailable},
       }) {
    SCOPED_TRACE(c.label);
    WriteAnswer answer;
    create(newItem(c.identifier.rawValue(), inA(kRootA), "notes.txt", false, true, c.version), answer,
           localFile("notes.txt", "local contents"), conflicted);
    ASSERT_TRUE(answer.await());
    EXPECT_EQ(answer.code(), c.code) << answer.failure();
  }
  EXPECT_EQ(apiRequests("POST", kUploads), 0u);

  // With a content version as base, the local contents replace those of the existing item: the
  // identifier and name stay, and only the content version moves on.
  WriteAnswer replaced;
  create(newItem(inA(notes.id).rawValue(), inA(kRootA), "notes.txt", false, true, withContent), replaced,
         localFile("notes.txt", "local contents"), conflicted);
  ASSERT_TRUE(replaced.await());
  ASSERT_NE(replaced.item, nullptr) << replaced.failure();
  EXPECT_EQ(replaced.item->itemIdentifier(), inA(notes.id));
  EXPECT_EQ(replaced.item->filename(), "notes.txt");
  EXPECT_NE(recordInA(notes.id).contentVersionId, notes.contentVersionId);

  // Without a content version the local contents must not overwrite the item, so they become a new
  // item beside it. Its name is checked only for containing "conflict", which leaves the exact
  // form open.
  WriteAnswer copied;
  create(newItem(inA(notes.id).rawValue(), inA(kRootA), "notes.txt", false, true, withoutContent), copied,
         localFile("notes.txt", "other local contents"), conflicted);
  ASSERT_TRUE(copied.await());
  ASSERT_NE(copied.item, nullptr) << copied.failure();
  EXPECT_NE(copied.item->itemIdentifier(), inA(notes.id));
  EXPECT_NE(copied.item->filename(), "notes.txt");
  EXPECT_NE(copied.item->filename().find("conflict"), std::string::npos) << copied.item->filename();
}

TEST_F(CreateTest, ContentsEditedDuringAFailedUploadArePending) {
  const auto source = localFile("todo.txt", "version one");
  const auto itemTemplate = newItem("t-todo", inA(kRootA), "todo.txt", false);
  // The fault hits the finalize step, so the upload has already been opened at the service when
  // the first creation fails.
  fake.state()->faults.add(fake::Fault::error("POST", kUploads + std::string("/[^/]+/finalize"), Code::invalid_request));
  WriteAnswer failed;
  create(itemTemplate, failed, source);
  ASSERT_TRUE(failed.await());
  EXPECT_EQ(failed.code(), fp::Error::cannotSynchronize);

  // The file is rewritten at the same path, so the repeated delivery has the same template and
  // source but different bytes.
  writeText(source, "version two, written while the upload failed");
  WriteAnswer repeated;
  create(itemTemplate, repeated, source);
  ASSERT_TRUE(repeated.await());
  ASSERT_NE(repeated.item, nullptr) << repeated.failure();
  // The repeat completes the upload begun earlier instead of opening another, as the count of one
  // shows. The newer local text is therefore not in the item yet, and the contents must be
  // reported as pending or the edit would be lost.
  EXPECT_EQ(repeated.pending, fp::ItemFields::contents);
  EXPECT_FALSE(repeated.shouldFetch);
  EXPECT_EQ(apiRequests("POST", kUploads), 1u);
}

TEST(FinderUploadProgress, ScalesBytesBelowTheTotalAndNeverGoesBack) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Report {
    std::int64_t sent;
    std::int64_t expected;
    std::int64_t completed;  // after the report
  };
  // The rows share one progress object, so their order matters. Bytes are scaled to the total: 25
  // of 100 gives 250,000 of 1,000,000 units. A full count stops at 999,999, leaving the last unit
  // to the request's completion.
  const std::vector<Report> reports{
      {0, 0, 0},                    // nothing expected: unchanged
      {25, 100, 250'000},           //
      {10, 100, 250'000},           // a lower report does not lower it
      {100, 100, 999'999},          // all sent: still below the total
      {kMax / 2, kMax, 999'999},    // large counts do not overflow
  };
  fp::Progress progress(ProviderExtension::kWriteUnits);
  const FinderUploadProgress upload(progress);
  for (const Report& report : reports) {
    upload(report.sent, report.expected);
    EXPECT_EQ(progress.completedUnitCount(), report.completed) << report.sent << "/" << report.expected;
  }
  // After the rows above the count already stands at 999,999, which would hide a wrong lower
  // result. A fresh object shows the scaled value itself: kMax / 2 is rounded down, so the share
  // is just under one half and truncates to 499,999.
  fp::Progress fresh(ProviderExtension::kWriteUnits);
  const FinderUploadProgress freshUpload(fresh);
  freshUpload(kMax / 2, kMax);
  EXPECT_EQ(fresh.completedUnitCount(), 499'999);
  // A negative expected size is treated like zero: the report is ignored and the count stays.
  freshUpload(5, -1);
  EXPECT_EQ(fresh.completedUnitCount(), 499'999);
}

}  // namespace
}  // namespace vantrel::testing
