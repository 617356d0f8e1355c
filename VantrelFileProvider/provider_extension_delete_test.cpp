// Deleting items through the extension against the fake service: the
// workspace folder is rejected with its current item, a reader is refused
// before anything is decoded or logged, a stale base rejects the deletion,
// and a repeat after success sends nothing more.
#include <gtest/gtest.h>

#include <vector>

#include "VantrelFileProvider/provider_extension_writes_test_support.h"

namespace vantrel::testing {
namespace {

using fp::ItemIdentifier;
using Code = Components::Schemas::_Error::codePayload;

// The pattern serves both to count deletion requests and to make them fail.
constexpr const char* kDeletes = "/v1/workspaces/[^/]+/items/[^/]+/delete";

class DeleteTest : public WritesTest {
 protected:
  void SetUp() override {
    WritesTest::SetUp();
    startAccount();
  }
};

TEST_F(DeleteTest, ADeletionIsSentOnceAndSignalsTheWorkingSetAfterward) {
  const auto file = fake.state()->addFile(kWorkspaceA, kRootA, "old.txt", "bytes");
  // The second round repeats the first request exactly. Each round waits for its own signal before
  // ending; otherwise a late signal from the first could upset the second round's count at the
  // answer, which must be 1 after 0 in the first.
  for (int delivery = 1; delivery <= 2; ++delivery) {
    SCOPED_TRACE(delivery);
    WriteAnswer answer;
    const auto progress = remove(inA(file.id), versionOf(file), answer);
    EXPECT_EQ(progress->totalUnitCount(), 1);
    ASSERT_TRUE(answer.await());
    EXPECT_EQ(answer.error, nullptr) << answer.failure();
    EXPECT_EQ(answer.signalsAtAnswer, static_cast<std::size_t>(delivery - 1));
    EXPECT_TRUE(eventually([&] { return workingSetSignals() == static_cast<std::size_t>(delivery); }));
    EXPECT_EQ(progress->completedUnitCount(), 1);
  }
  EXPECT_EQ(fake.state()->findItem(kWorkspaceA, file.id), nullptr);
  // One request but two log lines: the line is written before the engine is called, and it is the
  // engine that recognises the repeat and sends nothing.
  EXPECT_EQ(apiRequests("POST", kDeletes), 1u);
  EXPECT_EQ(finderLines(logs), (std::vector<std::string>(2, "deleteItem: %{public}s at metadata %ld")));
}

TEST_F(DeleteTest, TheWorkspaceFolderIsRejectedWithItsCurrentItem) {
  WriteAnswer answer;
  // The base version is the folder's valid current one, so the rejection can only come from the
  // root check, which runs ahead of the permission check and the decoding.
  remove(inA(kRootA), versionOf(recordInA(kRootA)), answer);
  ASSERT_TRUE(answer.await());
  EXPECT_EQ(answer.code(), fp::Error::deletionRejected);
  ASSERT_NE(answer.carriedItem(), nullptr);
  EXPECT_EQ(answer.carriedItem()->itemIdentifier(), inA(kRootA));
  EXPECT_EQ(answer.carriedItem()->filename(), "design");  // the catalog's slug
  EXPECT_EQ(apiRequests("", "/v1/workspaces/.*"), 0u);
}

TEST_F(DeleteTest, RefusedDeletions) {
  const auto file = fake.state()->addFile(kWorkspaceA, kRootA, "kept.txt", "bytes");
  const auto folder = fake.state()->addFolder(kWorkspaceA, kRootA, "Full");
  const auto inside = fake.state()->addFile(kWorkspaceA, folder.id, "inside.txt", "bytes");
  fp::ItemVersion undecodable = versionOf(file);
  undecodable.metadataVersion = Bytes{'-', '3'};
  struct Case {
    const char* label;
    ItemIdentifier identifier;
    fp::ItemVersion base;
    std::optional<fake::Fault> fault;
    std::int64_t code;
  };
  // The first row has two faults at once, and the permission error must win, which fixes the order
  // of the checks. The stale rows pass a current version and let the injected fault reject it;
  // both HTTP statuses give the same answer because the service's error code decides, not the
  // status.
  const std::vector<Case> cases{
      {"a reader's item, undecodable too", inB(kItem), undecodable, std::nullopt, CocoaError::fileWriteNoPermission},
      {"an undecodable base", inA(file.id), undecodable, std::nullopt, fp::Error::versionNoLongerAvailable},
      {"a stale base (409)", inA(file.id), versionOf(file), fake::Fault::error("POST", kDeletes, Code::stale_base),
       fp::Error::deletionRejected},
      {"a stale base (412)", inA(file.id), versionOf(file),
       fake::Fault::error("POST", kDeletes, Code::stale_base, 412), fp::Error::deletionRejected},
      {"a folder with children", inA(folder.id), versionOf(folder), std::nullopt, fp::Error::directoryNotEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.fault) fake.state()->faults.add(*c.fault);
    // Log lines accumulate over the cases, so each case is measured by what it adds.
    const std::size_t linesBefore = finderLines(logs).size();
    WriteAnswer answer;
    remove(c.identifier, c.base, answer);
    ASSERT_TRUE(answer.await());
    EXPECT_EQ(answer.code(), c.code) << answer.failure();
    // The line is logged between decoding and the engine call. A reader's request or an
    // undecodable base adds none, while a stale base or a full folder adds one even though the
    // deletion fails.
    const bool decoded = c.code != CocoaError::fileWriteNoPermission && c.code != fp::Error::versionNoLongerAvailable;
    EXPECT_EQ(finderLines(logs).size(), linesBefore + (decoded ? 1 : 0));
  }
  // Refusing the full folder must leave its child in place.
  EXPECT_NE(fake.state()->findItem(kWorkspaceA, inside.id), nullptr);
  // Signals come after answers, so the count is taken once the extension is gone.
  extension.reset();
  EXPECT_EQ(workingSetSignals(), 0u);
}

}  // namespace
}  // namespace vantrel::testing
