// Crash safety of uploads and downloads, for real: a child program runs an
// engine call and kills itself with SIGKILL at a named point; this process
// then repeats the same call against the same workspace folder and fake
// service, which must continue from what the child journaled, and sweeps
// what the child left half made.
#include <csignal>

#include "sync/engine/pending_upload_test_support.h"
#include "sync/foundation/json_coding.h"

namespace vantrel::testing {
namespace {

using Labels = std::vector<std::string>;

// One engine call, described so that a child program can make it too:
//   {"call": "create", "name", "source"}      createFile under the root (intent kIntent)
//   {"call": "replace", "item", "source"}     replaceFile of `item` (JSON) at its base version
//   {"call": "materialize", "item", "destination"}
using Call = ChildJob;

Call createCall(const std::string& name, const fs::path& source) {
  return {{"call", "create"}, {"name", name}, {"source", source.string()}};
}
Call replaceCall(const Item& item, const fs::path& source) {
  return {{"call", "replace"}, {"item", json::encodeText(item)}, {"source", source.string()}};
}
Call materializeCall(const Item& item, const fs::path& destination) {
  return {{"call", "materialize"}, {"item", json::encodeText(item)}, {"destination", destination.string()}};
}

// Makes `call`; an upload returns its publication.
std::optional<Publication> perform(const WorkspaceSync& sync, const Call& call) {
  const std::string& kind = call.at("call");
  if (kind == "create") return sync.createFile(kIntent, kRootA, call.at("name"), call.at("source"), false, {}, {});
  const Item item = json::decode<Item>(call.at("item"));
  if (kind == "replace") {
    return sync.replaceFile(item.id, *item.contentVersionId, *item.parentId, item.name, call.at("source"), std::nullopt,
                            {}, {});
  }
  sync.materialize(item, *item.contentVersionId, call.at("destination"), {}, {});
  return std::nullopt;
}

class UploadCrashTest : public UploadTest {
 protected:
  // Makes `call` in a child program that dies at the `nth` arrival at
  // `point`; the child must end by SIGKILL there.
  void runAndDie(const Call& call, std::string_view point, int nth = 1) {
    ChildJob job = attachment(call);
    job.insert({{"point", std::string(point)}, {"nth", std::to_string(nth)}});
    const pid_t child = startChildTest("UploadCrashChild.DISABLED_MakesACallUntilItsPoint", job);
    ASSERT_EQ(exitCodeOf(child), -SIGKILL);
  }
  Publication upload(const Call& call) { return perform(*sync_, call).value(); }
};

// The child program of runAndDie, with the fixture's storage.
TEST(UploadCrashChild, DISABLED_MakesACallUntilItsPoint) {
  const ChildJob job = childJob();
  const AttachedEngine attached(job);
  StorageTransport::setShared(std::make_shared<const StorageTransport>(StorageTransport::Options{
      .extraCertificateAuthorities = job.at("authority"),
      .loopbackRoutes = {{std::string(fake::hostName(FakeHost::storage)), std::stoi(job.at("port"))}}}));
  const std::string point = job.at("point");
  const int nth = std::stoi(job.at("nth"));
  int arrivals = 0;
  const EngineTestHooks hooks{[&](std::string_view reached) {
    if (reached == point && ++arrivals == nth) ::raise(SIGKILL);
  }};
  perform(attached.engine(&hooks), job);
  ADD_FAILURE() << "the point was never reached";
}

TEST_F(UploadCrashTest, AKilledUploadResumesWithOnlyTheMissingParts) {
  const std::string bytes = patternedBytes(20 * MiB);
  const Call call = createCall("data.bin", localFile("data.bin", bytes));
  runAndDie(call, PendingUpload::kTransferPartStored, 2);
  EXPECT_EQ(partsSent(), (std::vector<int>{1, 2}));
  EXPECT_EQ(entry(createKey(kRootA, "data.bin"))->completedParts, (std::vector<std::int64_t>{1, 2}));

  const std::size_t before = sentCount();
  const Publication publication = upload(call);
  EXPECT_EQ(sentSince(before), (Labels{"resume", "partURL", "put", "finalize", "item"}));
  EXPECT_EQ(partsSent(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(storedContents(publication.item.id), bytes);
  EXPECT_EQ(effects("initiateUpload").carriedOut, 1);
  EXPECT_TRUE(pendingFiles().empty());
}

TEST_F(UploadCrashTest, AKilledRestartResumesWithItsNewKeysAndTarget) {
  struct Arranged {
    Call call;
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
         return Arranged{createCall("expiring.bin", localFile("expiring.bin", patternedBytes(MiB))),
                         createKey(kRootA, "expiring.bin")};
       },
       false},
      {"stale replacement",
       [&] {
         const Item file = addFileWith(kRootA, "stale.txt", "base");
         service_.state()->replaceContent(kWorkspaceA, file.id, "theirs");
         return Arranged{replaceCall(file, localFile("stale.txt", "mine")),
                         stableIntent({"replace", file.id, *file.contentVersionId, sha256Hex("mine")})};
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Arranged arranged = row.arrange();
    const std::size_t firstInitiate = initiates().size();
    runAndDie(arranged.call, PendingUpload::kTransferRestarted);
    ASSERT_EQ(initiates().size(), firstInitiate + 1);
    const auto restarted = entry(arranged.key);
    ASSERT_TRUE(restarted);
    EXPECT_NE(initiates().back().header("Idempotency-Key"), restarted->initiateKey);
    EXPECT_FALSE(restarted->uploadID);
    EXPECT_EQ(restarted->conflict, row.conflict);

    // One more start, under the key the child journaled before it died.
    const Publication publication = upload(arranged.call);
    ASSERT_EQ(initiates().size(), firstInitiate + 2);
    EXPECT_EQ(initiates().back().header("Idempotency-Key"), restarted->initiateKey);
    EXPECT_EQ(publication.item.id, restarted->targetItemID());
    EXPECT_EQ(publication.conflict, row.conflict);
    EXPECT_EQ(storedContents(publication.item.id), row.conflict ? "mine" : patternedBytes(MiB));
  }
}

TEST_F(UploadCrashTest, WhatAKilledProcessLeftHalfMadeIsSweptButALiveWritersFilesAreNot) {
  // Another writer's files, alive: locked for as long as this test holds them.
  fs::create_directories(pending());
  const LockedFile liveCopy = createLockedFile(pending(), kStagingPrefix);
  const LockedFile liveDownload = createLockedFile(files_, kDownloadPrefix);
  const auto leftovers = [](const fs::path& folder, std::string_view prefix) {
    std::vector<std::string> names;
    for (const std::string& name : filesIn(folder)) {
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  };

  // Children killed with a staged copy and a download's temporary file in place.
  const Call uploadCall = createCall("data.bin", localFile("data.bin", patternedBytes(MiB)));
  runAndDie(uploadCall, PendingUpload::kCopyStaged);
  const Item stored = addFileWith(kRootA, "stored.bin", "stored");
  const Call downloadCall = materializeCall(stored, files_ / "fetched");
  runAndDie(downloadCall, Originals::kDownloadTempWritten);
  EXPECT_EQ(leftovers(pending(), kStagingPrefix).size(), 2u);
  EXPECT_EQ(leftovers(files_, kDownloadPrefix).size(), 2u);

  // The next upload and the next download sweep only the dead ones'.
  upload(uploadCall);
  perform(*sync_, downloadCall);
  EXPECT_EQ(readText(files_ / "fetched"), "stored");
  EXPECT_EQ(leftovers(pending(), kStagingPrefix), Labels{liveCopy.path.filename().string()});
  EXPECT_EQ(leftovers(files_, kDownloadPrefix), Labels{liveDownload.path.filename().string()});
}

}  // namespace
}  // namespace vantrel::testing
