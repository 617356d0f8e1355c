// Uploads against the fake service: a new file in parts with its progress,
// resuming from the service's parts, the checks on the service's replies,
// replays of a journaled upload, an edited source, cancellation, and the
// refusals made before anything is locked.
#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>

#include "sync/engine/pending_upload_test_support.h"

namespace vantrel::testing {
namespace {

namespace Schemas = Components::Schemas;
using Labels = std::vector<std::string>;
using Report = std::pair<std::int64_t, std::int64_t>;

// 20 MiB is cut into parts of 8, 8 and 4 MiB, so this one upload covers full parts and a shorter
// last one.
TEST_F(UploadTest, CreatesAFileInEightMebibytePartsWithMonotonicProgress) {
  const std::string bytes = patternedBytes(20 * MiB);
  const fs::path source = localFile("data.bin", bytes);
  ProgressLog progress;
  const Publication publication = create(source, "data.bin", kRootA, progress.callback());

  // Each part asks for its own URL just before its put. The closing "item" is the read-back in
  // finishPublication, which supplies publication.item.
  EXPECT_EQ(sentSince(0),
            (Labels{"initiate", "partURL", "put", "partURL", "put", "partURL", "put", "finalize", "item"}));
  EXPECT_EQ(partsSent(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(storedContents(publication.item.id), bytes);
  EXPECT_EQ(publication.item.name, "data.bin");
  EXPECT_EQ(publication.item.parentId, kRootA);
  // The published version comes from the finalize reply and the item from the later read-back;
  // they agree because nothing touched the item in between.
  EXPECT_EQ(publication.publishedMetadataVersion, publication.item.metadataVersion);
  EXPECT_FALSE(publication.contentsPending);
  EXPECT_FALSE(publication.shouldFetchContent);
  EXPECT_FALSE(publication.conflict);

  const auto reports = progress.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (Report{0, 20 * MiB}));
  EXPECT_EQ(reports.back(), (Report{20 * MiB, 20 * MiB}));
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, 20 * MiB);
    EXPECT_GE(reports[i].first, reports[i - 1].first) << "report " << i;
  }
  // A part's end is reported once the storage accepted the part, not while it is sent.
  for (const std::int64_t end : {8 * MiB, 16 * MiB}) {
    // While part 1 is sent, partProgress caps the count at 8 MiB - 1, so 8 MiB can only come from
    // the report after uploadPart returns. A progress call with 0 bytes sent for part 2 would
    // repeat that value and fail here too.
    EXPECT_EQ(std::ranges::count(reports, Report{end, 20 * MiB}), 1) << end;
  }

  // The snapshot goes once the result is journaled, but the entry stays: a repetition of the call
  // is answered from it.
  EXPECT_TRUE(pendingFiles().empty());
  const auto journaled = entry(createKey(kRootA, "data.bin"));
  ASSERT_TRUE(journaled && journaled->result);
  EXPECT_EQ(journaled->result->id, publication.item.id);
  EXPECT_EQ(journaled->completedParts, (std::vector<std::int64_t>{1, 2, 3}));
}

// An empty file has a part count of 0, so sendMissingParts returns before it opens the snapshot or
// makes its first report.
TEST_F(UploadTest, AnEmptyFileIsOnlyInitiatedAndFinalized) {
  ProgressLog progress;
  const Publication publication = create(localFile("empty.txt", ""), "empty.txt", kRootA, progress.callback());
  EXPECT_EQ(sentSince(0), (Labels{"initiate", "finalize", "item"}));
  EXPECT_TRUE(progress.reports().empty());
  EXPECT_EQ(publication.item.size, 0);
  EXPECT_TRUE(pendingFiles().empty());
}

TEST_F(UploadTest, ResumesWithOnlyThePartsTheServiceLacks) {
  const std::string bytes = patternedBytes(20 * MiB);
  const fs::path source = localFile("data.bin", bytes);
  // The stop comes after part 1 was stored and journaled, so the journal knows of part 1 alone.
  interruptAt(PendingUpload::kTransferPartStored, [&] { create(source); });
  // Part 3 reached the storage meanwhile: the service now holds parts 1 and 3.
  const std::string uploadId = *entry(createKey(kRootA, "data.bin"))->uploadID;
  // Part 3 starts at offset 16 MiB and is the last 4 MiB. It is planted in the fake's state
  // without a put, which is why partsSent() never lists it below.
  withTransfers([&](fake::TransferState& transfer) { transfer.upload(uploadId).parts[3] = bytes.substr(16 * MiB); });

  const std::size_t before = sentCount();
  ProgressLog progress;
  const Publication publication = create(source, "data.bin", kRootA, progress.callback());
  EXPECT_EQ(sentSince(before), (Labels{"resume", "partURL", "put", "finalize", "item"}));
  EXPECT_EQ(partsSent(), (std::vector<int>{1, 2}));
  ASSERT_FALSE(progress.reports().empty());
  // The first report adds up the parts the service already holds: 8 MiB for part 1 and 4 MiB for
  // part 3, so 12 of 20 MiB.
  EXPECT_EQ(progress.reports().front(), (Report{8 * MiB + 4 * MiB, 20 * MiB}));
  EXPECT_EQ(progress.reports().back(), (Report{20 * MiB, 20 * MiB}));
  EXPECT_EQ(storedContents(publication.item.id), bytes);
  // The resume reply replaces the journaled list with 1 and 3, then part 2 is appended when it is
  // stored. The list is in order of completion, not sorted, so code reading it must not rely on
  // its order.
  EXPECT_EQ(entry(createKey(kRootA, "data.bin"))->completedParts, (std::vector<std::int64_t>{1, 3, 2}));
}

// Each row brings an upload to some point, alters what the fake will answer, and repeats the call.
// The repetition must fail with the integrity error, send nothing past the refused reply and
// journal no result.
TEST_F(UploadTest, RefusesRepliesItCannotTrustAndSendsNothingAfterIt) {
  struct Row {
    const char* what;
    std::string_view stopAt;  // where a first request is stopped; empty: none is made
    int nth;                       // at which arrival there
    std::function<void(fake::TransferState&, const std::string& uploadId)> tamper;
    Labels checkedRequest;  // what the checked request sends, its last step being the one refused
  };
  const auto partStored = PendingUpload::kTransferPartStored;
  const std::vector<Row> rows = {
      {"a part size of 5 MiB", {}, 0,
       [](fake::TransferState& transfer, const std::string&) { transfer.partSize = 5'242'880; },
       {"initiate"}},
      {"completed part 0", partStored, 1,
       [](fake::TransferState& transfer, const std::string& id) {
         // Part numbers start at 1, so 0 lies outside the layout.
         transfer.upload(id).reportedParts = std::vector<std::int64_t>{0};
       },
       {"resume"}},
      {"completed part 4 of 3", partStored, 1,
       [](fake::TransferState& transfer, const std::string& id) {
         // 20 MiB has three parts: 1 is valid and 4 is not, and a single number out of range
         // refuses the whole reply.
         transfer.upload(id).reportedParts = std::vector<std::int64_t>{1, 4};
       },
       {"resume"}},
      {"another upload id", partStored, 1,
       [](fake::TransferState& transfer, const std::string& id) { transfer.upload(id).uploadId = "upload-other"; },
       {"resume"}},
      {"committed without an item", partStored, 1,
       [](fake::TransferState& transfer, const std::string& id) {
         // The upload was stopped before finalizing, so no item exists to go with the committed
         // state, and transferParts would have nothing to return.
         transfer.upload(id).reportedState = Schemas::Upload::statePayload::committed;
       },
       {"resume"}},
      {"pending with an item", PendingUpload::kTransferFinalized, 1,
       [](fake::TransferState& transfer, const std::string& id) {
         // Stopped after finalizing, the upload has a published item that contradicts the pending
         // state. The reply must be refused before parts are sent or a second finalize is made.
         transfer.upload(id).reportedState = Schemas::Upload::statePayload::pending;
       },
       {"resume"}},
      {"a finalized item of another request", partStored, 3,
       [](fake::TransferState& transfer, const std::string& id) {
         // Stopping at the third stored part leaves only the finalize to do. Its item then carries
         // an id other than the journaled target's, so the refusal comes from entry->matches and
         // not from the check on the resume reply.
         std::get<Schemas::NewFile>(transfer.upload(id).request.target).itemId = "7e000000-0000-4000-8000-000000000001";
       },
       {"resume", "finalize"}},
  };
  const fs::path source = localFile("data.bin", patternedBytes(20 * MiB));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A name of its own: a row that got as far as finalizing has published its file.
    const std::string name = std::string(row.what) + ".bin";
    // The row's text also serves as the intent, so neither the key nor the journal entry is shared
    // between rows.
    const std::string key = createKey(kRootA, name, row.what);
    const auto run = [&] { return sync_->createFile(row.what, kRootA, name, source, false, {}, {}); };
    std::string uploadId;
    if (!row.stopAt.empty()) {
      interruptAt(row.stopAt, [&] { run(); }, row.nth);
      uploadId = *entry(key)->uploadID;
    }
    // For the row without a first request uploadId is still empty; its tamper function ignores it.
    withTransfers([&](fake::TransferState& transfer) { row.tamper(transfer, uploadId); });
    const std::size_t before = sentCount();
    expectSyncError(run, SyncError::integrity());
    // The exact list also shows that the integrity error leaves the loop in publish: a restart
    // would add another "initiate".
    EXPECT_EQ(sentSince(before), row.checkedRequest);
    // The entry exists even when the first reply was refused, since it is journaled before the
    // start. Without a result, a later call cannot replay the refused item.
    EXPECT_FALSE(entry(key)->result);
    // The part size belongs to the whole fake service, unlike the other changes, which touch one
    // upload. Left altered, it would make the following rows fail for the wrong reason.
    withTransfers([](fake::TransferState& transfer) { transfer.partSize = PartLayout::kPartSize; });
  }
}

TEST_F(UploadTest, ACommittedUploadIsPublishedWithoutSendingAgain) {
  const fs::path source = localFile("data.bin", patternedBytes(9 * MiB));
  // This point lies between the finalize reply and the storing of the result: the service has
  // committed the upload, but the journal does not know it yet.
  interruptAt(PendingUpload::kTransferFinalized, [&] { create(source); });
  EXPECT_FALSE(entry(createKey(kRootA, "data.bin"))->result);

  const std::size_t before = sentCount();
  const Publication publication = create(source);
  // The resume reply is committed and carries the item, so transferParts returns it before looking
  // at parts or finalizing.
  EXPECT_EQ(sentSince(before), (Labels{"resume", "item"}));
  EXPECT_EQ(entry(createKey(kRootA, "data.bin"))->result->id, publication.item.id);
  EXPECT_EQ(effects("finalizeUpload").carriedOut, 1);
  EXPECT_TRUE(pendingFiles().empty());
}

TEST_F(UploadTest, ARepeatedCreatePublishesTheFirstRequestsItemOnce) {
  const fs::path source = localFile("notes.txt", "contents");
  interruptAt(PendingUpload::kTransferPartStored, [&] { create(source, "notes.txt"); });
  const std::string chosen = entry(createKey(kRootA, "notes.txt"))->targetItemID();

  // The repetition draws another tag but publishes the journaled id.
  const Publication first = create(source, "notes.txt");
  EXPECT_EQ(first.item.id, chosen);
  // Once the result is journaled, a repetition only reads the item back.
  const std::size_t before = sentCount();
  EXPECT_EQ(create(source, "notes.txt"), first);
  EXPECT_EQ(sentSince(before), (Labels{"item"}));
  EXPECT_EQ(effects("initiateUpload").carriedOut, 1);
  // Another name under the same intent is another request.
  EXPECT_NE(create(source, "other.txt").item.id, first.item.id);
}

TEST_F(UploadTest, IdenticalReplacementsPublishOnceOneAfterTheOther) {
  const Item file = addFileWith(kRootA, "plan.txt", "old");
  const fs::path source = localFile("plan.txt", "new contents");
  const auto replace = [&](const WorkspaceSync& sync) {
    // The key is built from the item id, the base version and the SHA-256 of the contents, so both
    // engines arrive at the same key and the same lock.
    return sync.replaceFile(file.id, *file.contentVersionId, kRootA, "plan.txt", source, file.metadataVersion, {}, {});
  };
  // The first replacement holds its lock, paused after its part, while the
  // second stages its own copy and goes for the same lock.
  std::promise<void> paused, resume;
  std::shared_future<void> resumed = resume.get_future().share();
  // A promise can be set only once. The 12 bytes of new contents make a single part, so the first
  // replacement passes this point once.
  onPoint(PendingUpload::kTransferPartStored, [&] {
    paused.set_value();
    resumed.wait();
  });
  std::future<Publication> first = std::async(std::launch::async, [&] { return replace(*sync_); });
  paused.get_future().wait();
  const WorkspaceSync other = engine();
  std::future<Publication> second = std::async(std::launch::async, [&] { return replace(other); });
  // The first replacement's staged copy was already renamed to its snapshot, so a staging name
  // seen now belongs to the second, which stages before it asks for the lock.
  const auto secondStaged = [&] {
    return std::ranges::any_of(pendingFiles(), [](const std::string& name) { return name.starts_with(".staging-"); });
  };
  // The check on the future ends the wait if the second call returns or throws early; otherwise
  // the loop could spin forever.
  while (!secondStaged() && second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  resume.set_value();

  const Publication published = first.get();
  // The second gets the lock after the first journaled its result, so it replays that result with
  // a read-back and returns an equal publication.
  EXPECT_EQ(second.get(), published);
  EXPECT_EQ(published.item.id, file.id);
  EXPECT_EQ(storedContents(file.id), "new contents");
  EXPECT_EQ(effects("initiateUpload").carriedOut, 1);
  EXPECT_EQ(effects("finalizeUpload").carriedOut, 1);
  // Neither the first one's snapshot nor the second one's unused staged copy may remain.
  EXPECT_TRUE(pendingFiles().empty());
}

TEST_F(UploadTest, AnEditedSourcePublishesItsSnapshotAndLeavesTheEditPending) {
  const fs::path source = localFile("todo.txt", "version one");
  interruptAt(PendingUpload::kTransferPartStored, [&] { create(source, "todo.txt"); });
  // The snapshot was frozen before this write, so the upload still has the first version to
  // finish, while editedSource finds a different size and hash.
  writeText(source, "version two, edited while the upload waited");

  const std::size_t before = sentCount();
  const Publication publication = create(source, "todo.txt");
  // The only part is already stored, so no put follows. With an edited source the read-back asks
  // for the provider's view of the item, hence the other label.
  EXPECT_EQ(sentSince(before), (Labels{"resume", "finalize", "providerItem"}));
  EXPECT_EQ(storedContents(publication.item.id), "version one");
  // The published item is still the current one, so the edit is left for the caller to send over
  // it instead of becoming a conflict copy.
  EXPECT_TRUE(publication.contentsPending);
  EXPECT_FALSE(publication.shouldFetchContent);
  EXPECT_FALSE(publication.conflict);
}

TEST_F(UploadTest, CancellationStopsBeforeTheNextPartAndKeepsTheSentOnes) {
  const fs::path source = localFile("data.bin", patternedBytes(9 * MiB));
  std::stop_source stopper;
  // The part is journaled before this point is reached, and the stop is noticed by
  // throwIfCancelled ahead of part 2. The 9 MiB source gives 8 + 1 MiB, so there is a second part
  // to stop before.
  onPoint(PendingUpload::kTransferPartStored, [&] { stopper.request_stop(); });
  EXPECT_THROW(create(source, "data.bin", kRootA, {}, stopper.get_token()), CancellationError);
  hooks_.reached = nullptr;
  const auto journaled = entry(createKey(kRootA, "data.bin"));
  ASSERT_TRUE(journaled);
  EXPECT_EQ(journaled->completedParts, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(partsSent(), (std::vector<int>{1}));

  // A snapshot lost while parts are missing fails the repetition; the
  // entry keeps its state.
  fs::remove(pending() / journaled->snapshot);
  // The source is unchanged, yet restageShortSnapshot rebuilds only a snapshot that exists and is
  // too short. A missing one is left to SnapshotFile, whose open fails.
  const auto lost = errorOf<POSIXError>([&] { create(source); });
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->errnoValue(), ENOENT);
  EXPECT_EQ(entry(createKey(kRootA, "data.bin")), journaled);
}

TEST_F(UploadTest, RefusalsBeforeTheLockLeaveNothingBehind) {
  const fs::path source = localFile("a.txt", "x");
  // The name is checked first in createFile, before a key, a lock or a staged copy exists.
  const auto invalid = errorOf<CocoaError>([&] { create(source, "a/b"); });
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->code(), CocoaError::fileWriteInvalidFileName);

  const Item file = addFile(kRootA, "not-a-folder.txt");
  // The deletion conflict flag matters: only then does createFile look up the parent and check
  // that it is a folder.
  expectSyncError([&] { sync_->createFile(kIntent, file.id, "a.txt", source, true, {}, {}); },
                  SyncError::invalidResponse("The destination is not a folder."));

  EXPECT_TRUE(pendingFiles().empty());
  EXPECT_FALSE(fs::exists(locks()));
  EXPECT_TRUE(initiates().empty());
}

TEST_F(UploadTest, ADeletionConflictWhoseFolderIsGoneGoesToTheRoot) {
  const std::string vanished = "9f000000-0000-4000-8000-000000000000";
  // The lookup of the parent answers not_found, which itemIfPresent turns into no item, and
  // uploadDestination then falls back to the workspace root.
  const Publication publication =
      sync_->createFile(kIntent, vanished, "report.pdf", localFile("report.pdf", "pdf"), true, {}, {});
  EXPECT_EQ(publication.item.parentId, kRootA);
  // The random tag is both the new item's id and the text in the conflict name, so the name can be
  // derived from the published item.
  EXPECT_EQ(publication.item.name, "report (conflict " + publication.item.id + ").pdf");
  EXPECT_TRUE(publication.conflict);
  // Keyed by what was asked: the given parent and name.
  EXPECT_TRUE(entry(createKey(vanished, "report.pdf"))->conflict);
}

TEST_F(UploadTest, AJournaledSnapshotNameNeverReachesOutsidePendingOriginals) {
  const fs::path source = localFile("data.txt", "data");
  create(source, "data.txt");
  // Seen from the pending folder, "../victim" resolves to this file. Finishing a publication
  // removes its snapshot, so following that name would delete it.
  const fs::path victim = sync_->directory() / "victim";
  writeText(victim, "keep me");
  for (const char* name : {"../victim", "", ".", ".."}) {
    SCOPED_TRACE(name);
    PendingUpload tampered = *entry(createKey(kRootA, "data.txt"));
    tampered.snapshot = name;
    sync_->storeJournalEntry(tampered, createKey(kRootA, "data.txt"));
    const std::size_t before = sentCount();
    expectSyncError([&] { create(source, "data.txt"); }, SyncError::integrity());
    // The upload is complete, so a valid entry would be replayed with a read-back. The snapshot
    // name is checked before the replay, so not even that request is sent.
    EXPECT_TRUE(sentSince(before).empty());
  }
  EXPECT_EQ(readText(victim), "keep me");
}

TEST_F(UploadTest, AShortSnapshotIsMadeAgainFromAnUnchangedSource) {
  // What a power loss leaves of a snapshot whose bytes never reached the
  // disk: a short file. The user's file is intact, so the upload must go on
  // from it rather than fail on every repetition.
  struct Row {
    const char* what;
    std::function<void(const fs::path& snapshot)> damage;
    bool sourceEdited;
  };
  const Row rows[] = {
      {"short snapshot", [](const fs::path& snapshot) { fs::resize_file(snapshot, MiB / 2); }, false},
      {"empty snapshot", [](const fs::path& snapshot) { fs::resize_file(snapshot, 0); }, false},
      {"short snapshot, edited source", [](const fs::path& snapshot) { fs::resize_file(snapshot, MiB / 2); }, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "data" + std::to_string(++n) + ".bin";
    const std::string bytes = patternedBytes(MiB, n);
    const fs::path source = localFile(name, bytes);
    failWith(ErrorCode::temporary_failure, "POST", "/workspaces/[^/]+/uploads", 3);
    // The start fails after journalNewEntry froze the snapshot, so an entry exists but no part was
    // sent and the whole snapshot is still needed.
    expectServiceError([&] { create(source, name); }, ErrorCode::temporary_failure);
    const std::optional<PendingUpload> journaled = entry(createKey(kRootA, name));
    ASSERT_TRUE(journaled);
    // Half a MiB or 0 bytes is below the journaled size of 1 MiB, which is what makes
    // restageShortSnapshot act.
    row.damage(pending() / journaled->snapshot);
    if (row.sourceEdited) writeText(source, "edited since");

    if (row.sourceEdited) {
      // The new copy does not match the journaled size and hash, so the short snapshot stays in
      // place and reading part 1 hits its end.
      expectSyncError([&] { create(source, name); }, SyncError::integrity());
      continue;
    }
    const Publication publication = create(source, name);
    EXPECT_EQ(storedContents(publication.item.id), bytes);
    EXPECT_FALSE(fs::exists(pending() / journaled->snapshot));
  }
  // Only the two rows with an unchanged source get as far as finalizing; the edited one fails
  // while reading its part.
  EXPECT_EQ(effects("finalizeUpload").carriedOut, 2);
}

}  // namespace
}  // namespace vantrel::testing
