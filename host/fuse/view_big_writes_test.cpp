// Large writes through a real mount: what the kernel splits into many
// transfers (and hands over spliced from its device) lands in the draft at
// the right offsets, reads back through the view, and reaches the service
// byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/fuse/domain_view.h"
#include "host/fuse/mount_test_support.h"
#include "host/fuse/work_view_test_support.h"
#include "host/test_host.h"

namespace vantrel::host {
namespace {

using testing::fileContents;
using testing::fuseAvailable;
using testing::patternOf;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Writes `bytes` at `offset` (the file's end with O_APPEND) into `fd` in one
// call, and puts them into `model`, the file as it should be.
void writeAt(int fd, std::string& model, std::size_t offset, const std::string& bytes, bool append = false) {
  const ssize_t count = append ? ::write(fd, bytes.data(), bytes.size())
                               : ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  ASSERT_EQ(count, static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
  if (append) offset = model.size();
  if (model.size() < offset + bytes.size()) model.resize(offset + bytes.size(), '\0');
  model.replace(offset, bytes.size(), bytes);
}

class ViewBigWritesTest : public testing::WorkViewTest {
 protected:
  static off_t sizeThrough(int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return status.st_size;
  }
};

TEST_F(ViewBigWritesTest, OddSizesOffsetsHolesAndOverwritesArriveWhole) {
  const std::filesystem::path file = mount_ / "big.bin";
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string model;
  // In order, of sizes that are no multiple of a page, across several of
  // the windows written back behind the program (8 MiB), one larger than a
  // transfer (the kernel splits it).
  unsigned seed = 1;
  for (const std::size_t size : {kMiB + 3, std::size_t{65'537}, 3 * kMiB + 1, std::size_t{4'093}, 5 * kMiB - 7,
                                 std::size_t{1}, 2 * kMiB + 11}) {
    writeAt(fd, model, model.size(), patternOf(size, seed++));
  }
  // Past the end: a hole of zeros in between.
  writeAt(fd, model, model.size() + kMiB + 5, patternOf(kMiB + 9, seed++));
  // Over the middle, across a window's edge, and over the last byte and beyond it.
  writeAt(fd, model, 8 * kMiB - 4'099, patternOf(2 * kMiB + 1, seed++));
  writeAt(fd, model, model.size() - 1, patternOf(kMiB, seed++));
  EXPECT_EQ(sizeThrough(fd), static_cast<off_t>(model.size()));
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);

  EXPECT_TRUE(fileContents(file) == model) << "the view reads back other bytes";
  EXPECT_TRUE(onTheService("big.bin") == model) << "the service received other bytes";
  EXPECT_EQ(std::filesystem::file_size(file), model.size());
}

TEST_F(ViewBigWritesTest, AppendsGoToTheEndOfAnExistingFileAndOverwritesOfItKeepTheRest) {
  const std::filesystem::path file = mount_ / "log.txt";
  std::string model = "first line\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  writeAt(fd, model, 0, patternOf(3 * kMiB + 5, 1), true);
  writeAt(fd, model, 0, patternOf(7, 2), true);
  writeAt(fd, model, 0, patternOf(9 * kMiB + 1, 3), true);
  EXPECT_EQ(sizeThrough(fd), static_cast<off_t>(model.size()));
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  EXPECT_TRUE(fileContents(file) == model) << "the view reads back other bytes";
  EXPECT_TRUE(onTheService("log.txt") == model) << "the service received other bytes";

  // Opened again without truncating: the middle changes, the rest stays.
  fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  writeAt(fd, model, 5 * kMiB + 3, patternOf(2 * kMiB - 1, 4));
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  EXPECT_TRUE(fileContents(file) == model) << "the view reads back other bytes";
  EXPECT_TRUE(onTheService("log.txt") == model) << "the service received other bytes";
}

// A draft is copied whole when it is recorded, and on most disks a copy
// writes a hole out as zeros: a write far past the end (a program seeking to
// a terabyte) or a truncate that far would fill the disk of the drafts at
// close, and every other program's writes on it with it. A hole larger than
// that disk's free space is refused at once with ENOSPC; the file keeps what
// it held, and ordinary writes go on.
TEST_F(ViewBigWritesTest, AHoleLargerThanTheFreeSpaceOfTheDraftsDiskIsRefused) {
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(mount_.c_str(), &disk), 0) << std::strerror(errno);  // the drafts' disk
  const off_t beyond = static_cast<off_t>(disk.f_bavail * disk.f_frsize) + (off_t{1} << 30);
  const std::filesystem::path file = mount_ / "sparse.bin";
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Emptied again at once when accepted: a close must never copy such a draft.
  const auto refused = [&](ssize_t result) {
    const int error = result < 0 ? errno : 0;
    if (result >= 0) {
      EXPECT_EQ(::ftruncate(fd, 0), 0);
    }
    return error;
  };
  EXPECT_EQ(refused(::pwrite(fd, "x", 1, beyond)), ENOSPC);
  EXPECT_EQ(refused(::ftruncate(fd, beyond)), ENOSPC);
  ASSERT_EQ(::pwrite(fd, "kept", 4, 0), 4) << std::strerror(errno);
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  // By name too (truncate -s), on a file closed.
  const int byName = ::truncate(file.c_str(), beyond) == 0 ? 0 : errno;
  EXPECT_EQ(byName, ENOSPC);
  EXPECT_EQ(fileContents(file), "kept");
  EXPECT_EQ(onTheService("sparse.bin"), "kept");
}

}  // namespace
}  // namespace vantrel::host
