// Downloads through materialize and part uploads against the fake's API and
// storage: the grant's view, the checks made before any byte is fetched,
// the storage's statuses, the integrity of the bytes, the temporary file
// and the final move, and that the storage never sees the API's credentials.
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/sha256.h"
#include "platform/base/uuid.h"
#include "sync/engine/originals_test_support.h"

namespace vantrel::testing {
namespace {

using fake::StorageFault;
using fake::StorageFaultKind;

// Lets the first test pick the temporary file out of the downloads' folder while the transfer is
// still under way.
constexpr std::string_view kTemporaryPrefix = ".vantrel-download-";

// Every report of a transfer, checked after it ended.
struct Reports {
  std::vector<std::pair<std::int64_t, std::int64_t>> values;  // (so far, expected); expected is 0 for parts

  // The callback keeps a pointer to this object, so the Reports must stay in place and outlive the
  // transfer.
  Originals::DownloadCallback download() {
    return [this](std::int64_t received, std::int64_t expected) { values.emplace_back(received, expected); };
  }
  Originals::PartCallback part() {
    return [this](std::int64_t sent) { values.emplace_back(sent, 0); };
  }
  // Strictly increasing, never above `limit`.
  void expectIncreasingUpTo(std::int64_t limit) const {
    // An empty list passes, so a test that needs at least one report has to assert that
    // separately. A repeated value fails: progress that reports the same count twice is not
    // accepted.
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_LE(values[i].first, limit);
      if (i > 0) {
        EXPECT_GT(values[i].first, values[i - 1].first);
      }
    }
  }
};

class TransfersTest : public TransferEngineTest {
 protected:
  fs::path destination() const { return files_ / "downloaded"; }

  // Names in the downloads' folder: what a failed transfer must not leave.
  std::vector<std::string> filesLeft() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(files_)) names.push_back(entry.path().filename().string());
    return names;
  }

  // This and the two counts below run from the start of the test, so tests with several transfers
  // compare the values before and after each one.
  std::size_t grants() const { return apiRequests("GET", "/workspaces/[^/]+/items/[^/]+/versions/[^/]+/download").size(); }
  std::size_t partURLs() const { return apiRequests("GET", "/workspaces/[^/]+/uploads/[^/]+/parts/[0-9]+").size(); }
  std::size_t storageCount() const { return storageRequests("").size(); }

  // A pending upload of `bytes` as one new file, for part uploads.
  std::string startUpload(const std::string& bytes) const {
    const Components::Schemas::UploadRequest request{
        .target = Components::Schemas::NewFile{.itemId = Uuid::random().wire(), .parentId = kRootA, .name = "up.bin"},
        .size = static_cast<std::int64_t>(bytes.size()),
        .sha256 = Sha256::hexOf(bytes)};
    return api().initiateUpload(kWorkspaceA, Uuid::random().wire(), request, {}).uploadId;
  }

  // Sends part 1 of `upload` as the engine does: its URL through sendWritable.
  void uploadPart(const WorkspaceSync& sync, const std::string& upload, const std::string& bytes,
                  const Originals::PartCallback& onProgress, std::stop_token stop = {}) const {
    const SyncAPI client = api();
    const Originals originals(settings(), client, kWorkspaceA);
    originals.uploadPart(
        bytes, upload, 1, onProgress,
        [&](const std::string& id, std::int64_t number, std::stop_token token) {
          // The engine asks this callback for a URL whenever it needs one, not once per upload.
          // That lets it fetch a fresh URL after the storage rejects the first, which the status
          // test counts as two part-URL requests.
          return sync.sendWritable([&] { return client.uploadPartURL(kWorkspaceA, id, number, token); }, token);
        },
        stop);
  }

  std::string storedPart(const std::string& upload) {
    const fake::LockedState state = service_.state();
    const auto& parts = fake::transfers(*state).upload(upload).parts;
    // The placeholder keeps a part that never arrived apart from one that arrived empty.
    return parts.contains(1) ? parts.at(1) : std::string("(none)");
  }
};

TEST_F(TransfersTest, MaterializeWritesTheVersionAndAsksForTheProviderViewOnlyForATrashedItem) {
  // Three MiB and five bytes, 3,145,733 in all, so the contents do not end on a MiB boundary and
  // the last piece is a short one.
  const std::string bytes = patternedBytes(3 * 1024 * 1024 + 5);
  const Item live = addFileWith(kRootA, "live.bin", bytes);
  // The Item kept is the one returned by trash, not the one from adding the file. The engine
  // chooses the view from the value it is given, so the earlier value would still look live.
  const Item trashed = [&] {
    const Item added = addFileWith(kRootA, "trashed.bin", "in the trash");
    return service_.state()->trash(kWorkspaceA, added.id);
  }();
  EngineTestHooks hooks;
  std::optional<mode_t> temporaryMode;
  hooks.reached = [&](std::string_view point) {
    // This point is reached when the temporary file is written but not yet moved, the only time at
    // which its mode can be seen. If no such file is found, temporaryMode stays empty and the
    // later comparison with 0600 fails.
    if (point != Originals::kDownloadTempWritten) return;
    for (const auto& entry : fs::directory_iterator(files_)) {
      struct stat status {};
      if (entry.path().filename().string().starts_with(kTemporaryPrefix) && ::stat(entry.path().c_str(), &status) == 0) {
        // The mask also keeps the set-id and sticky bits, so the check for 0600 excludes those
        // too.
        temporaryMode = status.st_mode & 07777;
      }
    }
  };
  const WorkspaceSync sync = engine("g1", &hooks);
  Reports reports;

  sync.materialize(live, *live.contentVersionId, destination(), reports.download(), {});

  EXPECT_EQ(readText(destination()), bytes);
  EXPECT_EQ(temporaryMode, 0600u) << "the temporary file lives beside the destination, private";
  EXPECT_EQ(filesLeft(), std::vector<std::string>{"downloaded"});
  ASSERT_FALSE(reports.values.empty());
  reports.expectIncreasingUpTo(static_cast<std::int64_t>(bytes.size()));
  // The last report must announce completion: received equals expected, and both equal the full
  // size.
  EXPECT_EQ(reports.values.back(), std::make_pair(std::int64_t(bytes.size()), std::int64_t(bytes.size())));

  // A trashed item is read in the provider view; an item without a size is
  // taken on the grant's size and digest alone.
  Item unsized = trashed;
  // A size that is present must agree with the grant, as a later test shows. Without one that
  // comparison drops out, and the version id still has to match.
  unsized.size.reset();
  sync.materialize(unsized, *trashed.contentVersionId, files_ / "trashed", {}, {});
  EXPECT_EQ(readText(files_ / "trashed"), "in the trash");

  const auto grantRequests = apiRequests("GET", "/workspaces/[^/]+/items/[^/]+/versions/[^/]+/download");
  ASSERT_EQ(grantRequests.size(), 2u);
  EXPECT_EQ(grantRequests[0].target.find('?'), std::string::npos);
  // Only the query tells the two grant requests apart: the live item's has none.
  EXPECT_EQ(grantRequests[1].target.substr(grantRequests[1].target.find('?')), "?view=provider");
  // The storage saw no credentials meant for the API.
  EXPECT_EQ(credentialLeaks(), 0u);
  for (const auto& request : storageRequests("GET")) {
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_FALSE(request.header("Cookie"));
  }
}

TEST_F(TransfersTest, ContentsTheStorageGeneratesWhileSendingArriveWhole) {
  // The form in which the benchmarks serve files too large to keep in memory.
  const std::string bytes = patternedBytes(700'001, 3);
  const auto body = std::make_shared<const loopback::StreamedBody>(loopback::StreamedBody{
      .size = bytes.size(),
      .read = [bytes](std::size_t offset, char* out, std::size_t length) { bytes.copy(out, length, offset); }});
  // The lambda ends the hold on the fake's state before the download starts, since the service
  // needs that state to answer.
  const Item file = [&] {
    auto state = service_.state();
    return fake::addGeneratedFile(*state, kWorkspaceA, kRootA, "generated.bin", body);
  }();
  EXPECT_EQ(file.size, static_cast<std::int64_t>(bytes.size()));
  engine().materialize(file, *file.contentVersionId, destination(), {}, {});
  EXPECT_EQ(readText(destination()), bytes);
}

TEST_F(TransfersTest, AGrantThatDisagreesWithTheItemFetchesNothing) {
  const Item file = addFileWith(kRootA, "a.bin", "contents");
  struct Row {
    const char* what;
    std::function<void(Item&, std::string& version)> arrange;
  };
  // Every row starts from a matching item and spoils one thing. "contents" is 8 bytes long, so the
  // size of 9 in the last row is off by just one.
  const Row rows[] = {
      {"the grant names another version",
       [&](Item&, std::string&) { withTransfers([](fake::TransferState& t) { t.grantNamesVersion = "other"; }); }},
      {"the item has no version", [](Item& item, std::string&) { item.contentVersionId.reset(); }},
      {"the item has another version", [](Item& item, std::string&) { item.contentVersionId = "other"; }},
      {"the item's size differs", [](Item& item, std::string&) { item.size = 9; }},
  };
  const WorkspaceSync sync = engine();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Item item = file;
    std::string version = *file.contentVersionId;
    row.arrange(item, version);
    const auto error = errorOf<SyncError>([&] { sync.materialize(item, version, destination(), {}, {}); });
    EXPECT_EQ(error, SyncError::integrity());
    // Without this reset the wrong version would stay in the grants, and the following rows would
    // fail for that reason and not for their own.
    withTransfers([](fake::TransferState& t) { t.grantNamesVersion.reset(); });
  }
  // The count covers all rows together: a grant may have been requested, but the storage was not
  // contacted once.
  EXPECT_EQ(storageCount(), 0u);
  EXPECT_TRUE(filesLeft().empty());
}

TEST_F(TransfersTest, ASizeTheDiskCannotHoldOrANegativeOneFetchesNothing) {
  const Item file = addFileWith(kRootA, "a.bin", "contents");
  struct Row {
    const char* what;
    // Setting both sizes alike keeps the disagreement check of the previous test out of play, so
    // the failure must come from the value itself.
    std::int64_t size;  // of the item and of its grant alike
    // The rows expect different exception types, so the expectation is held as an exception
    // pointer. Below, both sides are reduced to domain and code, which can be compared across
    // types.
    std::exception_ptr expected;
  };
  const Row rows[] = {
      {"the largest size", INT64_MAX, std::make_exception_ptr(outOfSpaceError())},
      {"a negative size", -1, std::make_exception_ptr(SyncError::integrity())},
  };
  const WorkspaceSync sync = engine();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    withTransfers([&](fake::TransferState& t) { t.grantSize = row.size; });
    Item item = file;
    item.size = row.size;
    std::exception_ptr thrown;
    try {
      sync.materialize(item, *file.contentVersionId, destination(), {}, {});
    } catch (...) {
      thrown = std::current_exception();
    }
    const ErrorView error = describeError(thrown);
    const ErrorView expected = describeError(row.expected);
    EXPECT_EQ(error.domain, expected.domain);
    EXPECT_EQ(error.code, expected.code) << error.description;
  }
  EXPECT_EQ(storageCount(), 0u);
  EXPECT_TRUE(filesLeft().empty());
}

TEST_F(TransfersTest, BytesThatDoNotMatchTheGrantLeaveNothingBehind) {
  const std::string bytes = patternedBytes(200'000);
  const Item file = addFileWith(kRootA, "a.bin", bytes);
  struct Row {
    const char* what;
    std::function<void()> arrange;
  };
  // Each row trips a different check. A flipped byte leaves the length right, so only the digest
  // shows it; a cut body is too short; the extra bytes make 270,000 where 200,000 were announced.
  // In the last row the bytes are right, but a digest in upper case is not accepted as equal.
  const Row rows[] = {
      {"one byte flipped", [&] { addStorageFault(StorageFault::of(StorageFaultKind::flippedByte)); }},
      {"the body cut short", [&] { addStorageFault(StorageFault::of(StorageFaultKind::truncated)); }},
      {"bytes past the announced size",
       [&] {
         StorageFault fault = StorageFault::of(StorageFaultKind::extraBytes);
         fault.bytes = 70'000;
         addStorageFault(fault);
       }},
      {"a digest in upper case",
       [&] { withTransfers([](fake::TransferState& t) { t.grantDigestUpperCase = true; }); }},
  };
  const WorkspaceSync sync = engine();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.arrange();
    Reports reports;
    const auto error = errorOf<SyncError>(
        [&] { sync.materialize(file, *file.contentVersionId, destination(), reports.download(), {}); });
    EXPECT_EQ(error, SyncError::integrity());
    EXPECT_TRUE(filesLeft().empty());
    // In the row with extra bytes this shows that the surplus is never reported as progress: the
    // count stops at the announced 200,000 at most.
    reports.expectIncreasingUpTo(static_cast<std::int64_t>(bytes.size()));
    // The storage faults are added anew by each row, but this switch would stay on, so it is
    // turned off here.
    withTransfers([](fake::TransferState& t) { t.grantDigestUpperCase = false; });
  }
}

TEST_F(TransfersTest, StorageStatusesOfDownloadsAndPartUploads) {
  struct Row {
    const char* what;
    std::vector<StorageFault> faults;
    std::optional<SyncError> error;  // none: success (unless `connectionLost`)
    bool connectionLost = false;
    // The default of one URL and one storage request stands for a transfer that is not tried
    // again.
    std::size_t urls = 1;  // grants or part-URL requests
    std::size_t storage = 1;
  };
  const SyncError expired = SyncError::signedURLExpired();
  // Only 401 and 403 count as an expired URL and earn one new URL, which makes two requests on
  // each side. A second refusal ends the transfer with the expiry error. Every other status, 503
  // included, ends it after the first answer.
  const Row rows[] = {
      {"403, then 200", {StorageFault::of(StorageFaultKind::expiredSignature)}, std::nullopt, false, 2, 2},
      {"401, then 200", {StorageFault::of(StorageFaultKind::unauthorized)}, std::nullopt, false, 2, 2},
      {"403 twice", {StorageFault::of(StorageFaultKind::expiredSignature, {}, 2)}, expired, false, 2, 2},
      {"404", {StorageFault::failure(404)}, SyncError::invalidResponse("Original storage returned HTTP 404.")},
      {"302, not followed",
       {StorageFault::redirect(302, "https://storage.vantrel.test/elsewhere")},
       SyncError::invalidResponse("Original storage returned HTTP 302.")},
      {"304", {StorageFault::failure(304)}, SyncError::invalidResponse("Original storage returned HTTP 304.")},
      {"503, not retried",
       {StorageFault::failure(503)},
       SyncError::api(503, SyncError::ServiceCode::temporary_failure, "Original storage temporarily unavailable.")},
      {"a connection cut mid-reply", {StorageFault::of(StorageFaultKind::closeAfter)}, std::nullopt, true},
  };
  const std::string bytes = patternedBytes(300'000);
  const Item file = addFileWith(kRootA, "a.bin", bytes);
  const WorkspaceSync sync = engine();
  // All rows send to this one upload, and always as part 1.
  const std::string upload = startUpload(bytes);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto expectOutcome = [&](const std::function<void()>& transfer) {
      // The exception is caught and kept, so one helper can judge success, a lost connection and
      // an engine error, and the request counts can still be checked after a failure.
      const std::exception_ptr thrown = [&]() -> std::exception_ptr {
        try {
          transfer();
          return nullptr;
        } catch (...) {
          return std::current_exception();
        }
      }();
      if (row.connectionLost) {
        EXPECT_EQ(domainAndCode(thrown), std::make_pair(std::string("NSURLErrorDomain"),
                                                        std::int64_t{URLError::networkConnectionLost}));
      } else if (row.error) {
        // A fatal assertion inside a lambda leaves only the lambda, so the counts after the call
        // are checked all the same.
        ASSERT_TRUE(thrown);
        try {
          std::rethrow_exception(thrown);
        } catch (const SyncError& error) {
          EXPECT_EQ(error, *row.error);
        } catch (...) {
          ADD_FAILURE() << describeError(thrown).description;
        }
      } else {
        EXPECT_FALSE(thrown) << (thrown ? describeError(thrown).description : "");
      }
    };

    // The download.
    std::size_t grantsBefore = grants(), storageBefore = storageCount();
    for (const StorageFault& fault : row.faults) addStorageFault(fault);
    expectOutcome([&] { sync.materialize(file, *file.contentVersionId, destination(), {}, {}); });
    EXPECT_EQ(grants() - grantsBefore, row.urls);
    EXPECT_EQ(storageCount() - storageBefore, row.storage);
    const bool succeeded = !row.error && !row.connectionLost;
    if (succeeded) {
      EXPECT_EQ(readText(destination()), bytes);
      // The file must go before the next row, because a download does not replace an existing
      // destination and would fail with EEXIST.
      fs::remove(destination());
    }
    EXPECT_TRUE(filesLeft().empty());

    // The part upload, with the same storage answers.
    const std::size_t partURLsBefore = partURLs();
    storageBefore = storageCount();
    // The download has used up the row's faults, so they are added again for the part upload.
    for (const StorageFault& fault : row.faults) addStorageFault(fault);
    // A part stored by an earlier successful row would otherwise pass for this row's.
    withTransfers([&](fake::TransferState& t) { t.upload(upload).parts.clear(); });
    Reports reports;
    expectOutcome([&] { uploadPart(sync, upload, bytes, reports.part()); });
    EXPECT_EQ(partURLs() - partURLsBefore, row.urls);
    EXPECT_EQ(storageCount() - storageBefore, row.storage);
    reports.expectIncreasingUpTo(static_cast<std::int64_t>(bytes.size()));
    if (succeeded) {
      EXPECT_EQ(storedPart(upload), bytes);
      // Reports are required only after a success; a transfer that the storage rejects at once may
      // have none.
      ASSERT_FALSE(reports.values.empty());
      EXPECT_EQ(reports.values.back().first, static_cast<std::int64_t>(bytes.size()));
    }
  }
  EXPECT_EQ(credentialLeaks(), 0u);
  // The redirect's target was never asked for, so the 302 was really treated as a final answer.
  EXPECT_TRUE(service_.requests(FakeHost::storage, "", "/elsewhere").empty());
}

TEST_F(TransfersTest, AnExistingDestinationIsKeptAndTheDownloadRemoved) {
  const Item file = addFileWith(kRootA, "a.bin", "new contents");
  writeText(destination(), "what was there");
  const auto error = errorOf<POSIXError>(
      [&] { engine().materialize(file, *file.contentVersionId, destination(), {}, {}); });
  ASSERT_TRUE(error);
  // The final move refuses to overwrite. What was there survives, and the finished download is
  // discarded with its temporary file.
  EXPECT_EQ(error->errnoValue(), EEXIST);
  EXPECT_EQ(readText(destination()), "what was there");
  EXPECT_EQ(filesLeft(), std::vector<std::string>{"downloaded"});
}

TEST_F(TransfersTest, AStopEndsADownloadWithoutLeavingItsTemporaryFile) {
  const Item file = addFileWith(kRootA, "a.bin", "contents");
  StorageFault stall = StorageFault::of(StorageFaultKind::stall);
  // The stall is far longer than the time the stopper can wait, so the download cannot finish
  // before the stop arrives.
  stall.stall = std::chrono::seconds(30);
  addStorageFault(stall);
  std::stop_source stop;
  std::thread stopper([&] {
    // Waits until the storage has received the request, so that the stop hits a transfer in
    // progress and not one that has yet to begin. The wait is bounded at 2000 times 5 ms, about 10
    // seconds, after which the stop is requested anyway and the test cannot hang here.
    for (int i = 0; i < 2000 && storageCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  // The check is not a fatal one, so the join below is reached even when it fails. Destroying a
  // thread that was never joined would end the whole process.
  EXPECT_THROW(engine().materialize(file, *file.contentVersionId, destination(), {}, stop.get_token()),
               CancellationError);
  stopper.join();
  EXPECT_TRUE(filesLeft().empty());
}

}  // namespace
}  // namespace vantrel::testing
