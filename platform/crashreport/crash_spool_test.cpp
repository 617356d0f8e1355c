// The spool folder: private, oldest first, bounded, and each report claimed
// by one sender at a time.
#include "platform/crashreport/crash_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/error.h"

namespace vantrel::crashreport {
namespace {

namespace fs = std::filesystem;

// Gives a test an empty folder of its own and removes it afterwards.
class CrashSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart; remove_all clears what
    // an earlier run may have left.
    root_ = fs::temp_directory_path() / ("vantrel-spool-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary, so the text is written out and the file closed when the statement
  // ends.
  void writeFile(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
  static unsigned mode(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
  }

  fs::path root_;
};

// Goes through missing parents, a folder open to everyone (0777 becomes 0700), a link to a folder
// and a plain file.
TEST_F(CrashSpoolTest, IsMadePrivateAndRefusesWhatIsNoFolder) {
  const CrashSpool fresh(root_ / "state" / "crash-reports");
  fresh.prepare();
  EXPECT_EQ(mode(fresh.directory()), 0700u);

  fs::create_directories(root_ / "loose");
  fs::permissions(root_ / "loose", fs::perms::all);
  CrashSpool(root_ / "loose").prepare();
  EXPECT_EQ(mode(root_ / "loose"), 0700u);

  fs::create_directory_symlink(root_ / "loose", root_ / "link");
  // Refused although the link leads to a proper folder.
  EXPECT_THROW(CrashSpool(root_ / "link").prepare(), POSIXError);
  writeFile(root_ / "file", "x");
  EXPECT_THROW(CrashSpool(root_ / "file").prepare(), POSIXError);
}

TEST_F(CrashSpoolTest, ListsPendingReportsOldestFirstAndKeepsOnlyTheNewest) {
  const CrashSpool spool(root_);
  // The newer file is written first, so creation order cannot pass for name order.
  writeFile(root_ / "1700000000000000002-10.crash", "b");
  writeFile(root_ / "1700000000000000001-10.crash", "a");
  writeFile(root_ / "1700000000000000003-10.partial", "being written");
  writeFile(root_ / "notes.txt", "not a report");
  spool.addEvent("{\"level\":\"error\"}");  // now: newer than the fixed names
  const auto pending = spool.pending();
  // Two crash files and the event; the partial file and notes.txt do not count.
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].filename(), "1700000000000000001-10.crash");
  EXPECT_EQ(pending[1].filename(), "1700000000000000002-10.crash");
  EXPECT_EQ(pending[2].extension(), ".event");
  EXPECT_EQ(mode(pending[2]), 0600u);
  EXPECT_TRUE(fs::exists(root_ / "1700000000000000003-10.partial")) << "a fresh partial record may still be written";

  spool.prune(1);
  // pending[2] is the event added above, the newest of the three.
  EXPECT_EQ(spool.pending(), (std::vector<fs::path>{pending[2]}));
}

TEST_F(CrashSpoolTest, AClaimedReportCannotBeClaimedAgainAndARemovedOneIsGone) {
  const fs::path report = root_ / "1700000000000000001-10.crash";
  writeFile(report, "VANTREL-CRASH 1\n");
  auto first = ClaimedReport::claim(report);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->contents(), "VANTREL-CRASH 1\n");
  // This attempt comes from the same process and still fails, because the lock belongs to the
  // first open and not to the process.
  EXPECT_FALSE(ClaimedReport::claim(report)) << "held by another sender";

  // Once sent and removed it is gone for every sender.
  first->remove();
  first.reset();
  EXPECT_FALSE(fs::exists(report));
  // Here claim already fails at opening the file, before any lock.
  EXPECT_FALSE(ClaimedReport::claim(report));
}

}  // namespace
}  // namespace vantrel::crashreport
