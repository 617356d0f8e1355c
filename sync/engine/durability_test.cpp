// What reaches the disk before what: journal entries before their requests
// leave, an upload's snapshot and its name before the entry that points to
// it, a download's bytes before its name. A power loss cannot be staged in a
// test, so this program records every fsync and fdatasync it makes (SQLite's
// included) with the file its descriptor named at that moment, and still
// makes each call for real.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "sync/engine/pending_upload_test_support.h"

namespace {

// The syncs of this process so far, in order: the path of each descriptor.
// Never destroyed, since SQLite may still sync while the process exits.
std::mutex& syncMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}
std::vector<std::string>& syncedPaths() {
  static auto* const paths = new std::vector<std::string>;
  return *paths;
}

void recordSync(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
  const std::string named = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string("?");
  std::lock_guard lock(syncMutex());
  syncedPaths().push_back(named);
}

}  // namespace

// These take the place of the C library's functions for the whole program.
extern "C" int fsync(int fd) {
  recordSync(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  recordSync(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace vantrel::testing {
namespace {

class DurabilityTest : public UploadTest {
 protected:
  // Forgets the syncs recorded so far.
  static void clearSyncs() {
    std::lock_guard lock(syncMutex());
    syncedPaths().clear();
  }
  static std::vector<std::string> syncs() {
    std::lock_guard lock(syncMutex());
    return syncedPaths();
  }
  // Paths as the kernel names them, symbolic links resolved.
  static fs::path real(const fs::path& path) { return fs::weakly_canonical(path); }
  std::string wal() const { return real(sync_->directory() / "workspace.sqlite-wal").string(); }
  static std::size_t countOf(const std::vector<std::string>& paths, const std::string& path) {
    return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
  }
  // The position of the first recorded sync that `matches`; npos for none.
  template <class Matches>
  static std::size_t firstSync(const std::vector<std::string>& paths, Matches&& matches) {
    const auto found = std::find_if(paths.begin(), paths.end(), matches);
    return found == paths.end() ? std::string::npos : static_cast<std::size_t>(found - paths.begin());
  }
};

TEST_F(DurabilityTest, AJournalEntryIsOnDiskBeforeItsRequestLeaves) {
  sync_->synchronize({});
  clearSyncs();
  std::vector<std::string> beforeTheSend;
  onPoint(EngineTestHooks::kEntryStored, [&] { beforeTheSend = syncs(); });

  sync_->makeFolder("request-1", kRootA, "Plans", {});

  EXPECT_GE(countOf(beforeTheSend, wal()), 1u) << "the entry's commit was not synced before the request";
}

TEST_F(DurabilityTest, BulkIngestIsNotSyncedCommitByCommit) {
  for (const char* name : {"a", "b", "c"}) addFolder(kRootA, name);
  service_.state()->paging.snapshotPageSize = 1;
  service_.state()->paging.changesPageSize = 1;
  sync_->makeFolder("request-1", kRootA, "Plans", {});  // a synced journal write first
  clearSyncs();

  sync_->synchronize({});
  for (const char* name : {"d", "e", "f"}) addFolder(kRootA, name);
  sync_->synchronize({});

  EXPECT_EQ(countOf(syncs(), wal()), 0u);
}

TEST_F(DurabilityTest, AnUploadsSnapshotAndItsNameAreOnDiskBeforeItsEntry) {
  sync_->synchronize({});
  const fs::path source = localFile("data.bin", patternedBytes(MiB));
  fs::create_directories(pending());
  const fs::path folder = real(pending());
  clearSyncs();

  create(source);

  const std::vector<std::string> recorded = syncs();
  const std::size_t contents =
      firstSync(recorded, [&](const std::string& path) { return fs::path(path).parent_path() == folder; });
  const std::size_t name = firstSync(recorded, [&](const std::string& path) { return path == folder.string(); });
  const std::size_t entry = firstSync(recorded, [&](const std::string& path) { return path == wal(); });
  ASSERT_NE(contents, std::string::npos) << "the staged copy was never synced";
  ASSERT_NE(name, std::string::npos) << "the folder holding the snapshot's name was never synced";
  ASSERT_NE(entry, std::string::npos);
  EXPECT_LT(contents, name);
  EXPECT_LT(name, entry);
}

TEST_F(DurabilityTest, ADownloadIsOnDiskBeforeItTakesItsName) {
  const Item file = addFileWith(kRootA, "report.txt", "the report");
  const fs::path folder = real(files_);
  clearSyncs();

  sync_->materialize(file, *file.contentVersionId, files_ / "report.txt", {}, {});

  // Synced while it still had its temporary name, so before the rename.
  const std::size_t synced = firstSync(syncs(), [&](const std::string& path) {
    return fs::path(path).parent_path() == folder &&
           fs::path(path).filename().string().starts_with(".vantrel-download-");
  });
  EXPECT_NE(synced, std::string::npos);
  EXPECT_EQ(readText(files_ / "report.txt"), "the report");
}

}  // namespace
}  // namespace vantrel::testing
