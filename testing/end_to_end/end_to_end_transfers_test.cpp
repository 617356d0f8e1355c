// Contents moving between the two programs through the service: a file
// published here and found by the other program in its own pass of the shared
// index, new contents published here and downloaded there, and an upload cut
// off by an outage that the other program completes once the service is back.
#include "sync/engine/originals_test_support.h"
#include "testing/end_to_end/end_to_end_test_support.h"

namespace vantrel::testing {
namespace {

using Strings = std::vector<std::string>;

// The upload the system asks of either program in the outage flow: video.bin
// from `source`, under one request key.
Publication uploadVideo(const WorkspaceSync& sync, const fs::path& source) {
  return sync.createFile("create-video", kRootA, "video.bin", source, false, {}, {});
}

class EndToEndTransfersTest : public EndToEndTest {
 protected:
  // A local file of this user's, outside the container.
  fs::path localFile(const std::string& name, const std::string& bytes) const {
    const fs::path file = root_ / name;
    writeText(file, bytes);
    return file;
  }

  std::optional<IndexState> storedState(const WorkspaceSync& sync) const {
    return sync.index().database().read([&](database::ReadTransaction& tx) { return sync.index().state(tx); });
  }

  // The part numbers PUT to the storage so far, in order.
  std::vector<int> partsStored() const {
    std::vector<int> numbers;
    for (const auto& request : fake.requests(fake::FakeHost::storage, "PUT", ".*")) {
      const std::string path = request.path();
      numbers.push_back(std::stoi(path.substr(path.rfind('/') + 1)));
    }
    return numbers;
  }
};

// The other program's side: a pass of its own (which may run while the first
// program uploads), then, once the gate opens, report.bin listed with the
// job's "size" and its current version.
TEST(EndToEndOtherProgram, DISABLED_FindsThePublishedFile) {
  runOtherProgram([](const Program& program, const ChildJob& job) {
    const WorkspaceSync sync = program.engineFor(kWorkspaceA);
    sync.finderAnchor({});
    Gate::waitIn(job);
    const Item report = itemNamed(finderListing(sync, Scope::children(kRootA)), "report.bin");
    require(report.size == std::stoll(job.at("size")), "the listed size");
    require(sync.finderItem(report.id, {}).contentVersionId == report.contentVersionId, "the listed version");
  });
}

TEST_F(EndToEndTransfersTest, FilePublishedHereIsFoundByTheOtherProgramInItsOwnPass) {
  const std::string bytes = patternedBytes(9 * 1024 * 1024);
  Gate published;
  ChildJob job = published.job();
  job.emplace("size", std::to_string(bytes.size()));
  const pid_t extension = otherProgram("FindsThePublishedFile", std::move(job));

  const WorkspaceSync design = engineFor(kWorkspaceA);
  const Publication publication =
      design.createFile("create-report", kRootA, "report.bin", localFile("report.bin", bytes), false, {}, {});
  published.open();
  ASSERT_EQ(exitCodeOf(extension), 0);

  EXPECT_EQ(publication.item.name, "report.bin");
  EXPECT_FALSE(publication.conflict);
  EXPECT_EQ(storedContents(kWorkspaceA, publication.item.id), bytes);
  // One index file: the other program's pass brought it up to date for this
  // program as well, so this program's pass finds nothing more.
  const std::optional<IndexState> shared = storedState(design);
  ASSERT_TRUE(shared);
  EXPECT_EQ(design.finderAnchor({}), shared->anchor);
  EXPECT_EQ(finderNames(design, Scope::children(kRootA)), Strings{"report.bin"});
}

// The other program's side: after a pass of its own, it reads the job's
// "item" at the job's "version" and downloads it to "destination".
TEST(EndToEndOtherProgram, DISABLED_DownloadsTheReplacedContents) {
  runOtherProgram([](const Program& program, const ChildJob& job) {
    const WorkspaceSync sync = program.engineFor(kWorkspaceA);
    sync.finderAnchor({});
    const Item current = sync.finderItem(job.at("item"), {});
    require(current.contentVersionId == job.at("version"), "the version read");
    sync.materialize(current, current.contentVersionId.value(), job.at("destination"), {}, {});
  });
}

TEST_F(EndToEndTransfersTest, ContentsReplacedHereAreDownloadedByTheOtherProgram) {
  const Item notes = addFile(kRootA, "notes.txt", "first draft");
  const WorkspaceSync design = engineFor(kWorkspaceA);
  design.finderAnchor({});
  const Item known = design.finderItem(notes.id, {});
  const std::string second = patternedBytes(9 * 1024 * 1024, 11);

  const Publication publication =
      design.replaceFile(notes.id, known.contentVersionId.value(), kRootA, "notes.txt",
                         localFile("notes.txt", second), known.metadataVersion, {}, {});
  EXPECT_EQ(publication.item.id, notes.id);
  EXPECT_NE(publication.item.contentVersionId, known.contentVersionId);
  EXPECT_FALSE(publication.conflict);

  const fs::path destination = root_ / "downloaded notes.txt";
  const pid_t extension = otherProgram("DownloadsTheReplacedContents",
                                       {{"item", notes.id},
                                        {"version", publication.item.contentVersionId.value()},
                                        {"destination", destination.string()}});
  ASSERT_EQ(exitCodeOf(extension), 0);

  const std::string downloaded = readText(destination);
  EXPECT_EQ(downloaded.size(), second.size());
  EXPECT_EQ(sha256Hex(downloaded), sha256Hex(second));
  const fake::LockedState state = fake.state();
  EXPECT_EQ(sha256Hex(downloaded),
            state->workspace(kWorkspaceA).contents.at(publication.item.contentVersionId.value()).sha256);
}

// The other program's side: the upload of the job's "source", repeated.
TEST(EndToEndOtherProgram, DISABLED_CompletesTheUpload) {
  runOtherProgram([](const Program& program, const ChildJob& job) {
    uploadVideo(program.engineFor(kWorkspaceA), job.at("source"));
  });
}

TEST_F(EndToEndTransfersTest, UploadCutOffByAnOutageIsCompletedOnceByTheOtherProgram) {
  const std::string bytes = patternedBytes(9 * 1024 * 1024, 3);
  const fs::path source = localFile("video.bin", bytes);
  // The service goes out of reach after the first part was stored.
  fake::Fault outage =
      fake::Fault::of(fake::FaultKind::errorStatus, "GET", "/v1/workspaces/[^/]+/uploads/[^/]+/parts/[0-9]+");
  outage.nth = 2;
  outage.times = std::nullopt;
  fake.state()->faults.add(std::move(outage));

  const WorkspaceSync design = engineFor(kWorkspaceA);
  EXPECT_EQ(unlessOffline([&] { uploadVideo(design, source); }), "");
  EXPECT_EQ(partsStored(), std::vector<int>{1});

  goOnline();
  // The system repeats the request in the other program, which resumes the
  // upload journaled in the shared index.
  const pid_t extension = otherProgram("CompletesTheUpload", {{"source", source.string()}});
  ASSERT_EQ(exitCodeOf(extension), 0);

  EXPECT_EQ(partsStored(), (std::vector<int>{1, 2}));
  const std::vector<Item> top = finderListing(design, Scope::children(kRootA));
  ASSERT_EQ(namesOf(top), Strings{"video.bin"});
  EXPECT_EQ(storedContents(kWorkspaceA, top.front().id), bytes);
  // Repeated here, the published upload is replayed without a transfer.
  EXPECT_EQ(uploadVideo(design, source).item.id, top.front().id);
  EXPECT_EQ(partsStored(), (std::vector<int>{1, 2}));
  const fs::path pending = design.pendingOriginalsFolder();
  EXPECT_TRUE(!fs::exists(pending) || fs::is_empty(pending));
}

}  // namespace
}  // namespace vantrel::testing
