// Crash safety of uploads, for real: a forked child runs an upload and kills
// itself with SIGKILL at a named point; this process then repeats the same
// request against the same workspace folder and fake service, which must
// continue from what the child journaled.
#include <csignal>

#include "sync/engine/pending_upload_test_support.h"

namespace vantrel::testing {
namespace {

using Labels = std::vector<std::string>;
using Upload = std::function<Publication(const WorkspaceSync&)>;

class UploadCrashTest : public UploadTest {
 protected:
  // Runs `upload` in a child that dies at the `nth` arrival at `point`; the
  // child must end by SIGKILL there.
  void runAndDie(const Upload& upload, std::string_view point, int nth = 1) {
    const pid_t child = forkChild([&] {
      useOwnStorageInChild();
      int arrivals = 0;
      EngineTestHooks hooks{[&](std::string_view reached) {
        if (reached == point && ++arrivals == nth) ::raise(SIGKILL);
      }};
      upload(engineWithOwnIndex(&hooks));
      return 0;
    });
    ASSERT_EQ(exitCodeOf(child), -SIGKILL);
  }
};

TEST_F(UploadCrashTest, AKilledUploadResumesWithOnlyTheMissingParts) {
  const std::string bytes = patternedBytes(20 * MiB);
  const fs::path source = localFile("data.bin", bytes);
  const Upload upload = [&](const WorkspaceSync& sync) {
    return sync.createFile(kIntent, kRootA, "data.bin", source, false, {}, {});
  };
  runAndDie(upload, PendingUpload::kTransferPartStored, 2);
  EXPECT_EQ(partsSent(), (std::vector<int>{1, 2}));
  EXPECT_EQ(entry(createKey(kRootA, "data.bin"))->completedParts, (std::vector<std::int64_t>{1, 2}));

  const std::size_t before = sentCount();
  const Publication publication = upload(*sync_);
  EXPECT_EQ(sentSince(before), (Labels{"resume", "partURL", "put", "finalize", "item"}));
  EXPECT_EQ(partsSent(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(storedContents(publication.item.id), bytes);
  EXPECT_EQ(effects("initiateUpload").carriedOut, 1);
  EXPECT_TRUE(pendingFiles().empty());
}

TEST_F(UploadCrashTest, AKilledRestartResumesWithItsNewKeysAndTarget) {
  struct Arranged {
    Upload upload;
    std::string key;  // its intent key
  };
  struct Row {
    const char* what;
    std::function<Arranged()> arrange;  // prepares the service; the upload to run
    bool conflict;                      // the restart re-targeted the upload as a conflict copy
  };
  const std::vector<Row> rows = {
      {"expired upload",
       [&] {
         failWith(ErrorCode::upload_expired, "POST", "/workspaces/[^/]+/uploads/[^/]+/finalize");
         const fs::path source = localFile("expiring.bin", patternedBytes(MiB));
         return Arranged{[source](const WorkspaceSync& sync) {
                           return sync.createFile(kIntent, kRootA, "expiring.bin", source, false, {}, {});
                         },
                         createKey(kRootA, "expiring.bin")};
       },
       false},
      {"stale replacement",
       [&] {
         const Item file = addFileWith(kRootA, "stale.txt", "base");
         service_.state()->replaceContent(kWorkspaceA, file.id, "theirs");
         const fs::path source = localFile("stale.txt", "mine");
         return Arranged{[file, source](const WorkspaceSync& sync) {
                           return sync.replaceFile(file.id, *file.contentVersionId, kRootA, file.name, source,
                                                   std::nullopt, {}, {});
                         },
                         stableIntent({"replace", file.id, *file.contentVersionId, sha256Hex("mine")})};
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Arranged arranged = row.arrange();
    const std::size_t firstInitiate = initiates().size();
    runAndDie(arranged.upload, PendingUpload::kTransferRestarted);
    ASSERT_EQ(initiates().size(), firstInitiate + 1);
    const auto restarted = entry(arranged.key);
    ASSERT_TRUE(restarted);
    EXPECT_NE(initiates().back().header("Idempotency-Key"), restarted->initiateKey);
    EXPECT_FALSE(restarted->uploadID);
    EXPECT_EQ(restarted->conflict, row.conflict);

    // One more start, under the key the child journaled before it died.
    const Publication publication = arranged.upload(*sync_);
    ASSERT_EQ(initiates().size(), firstInitiate + 2);
    EXPECT_EQ(initiates().back().header("Idempotency-Key"), restarted->initiateKey);
    EXPECT_EQ(publication.item.id, restarted->targetItemID());
    EXPECT_EQ(publication.conflict, row.conflict);
    EXPECT_EQ(storedContents(publication.item.id), row.conflict ? "mine" : patternedBytes(MiB));
  }
}

}  // namespace
}  // namespace vantrel::testing
