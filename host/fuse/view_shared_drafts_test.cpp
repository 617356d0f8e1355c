// A committed draft is one file with the replica's contents of its change.
// Whatever changes the draft afterwards (a write, a truncate, a mapping)
// leaves those recorded contents byte for byte as they were, and reaches the
// service at the next close; every descriptor of the draft, readers too,
// follows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "host/fuse/domain_view.h"
#include "host/fuse/mount_test_support.h"
#include "host/fuse/work_view_test_support.h"
#include "host/test_host.h"
#include "platform/base/child_program_test_support.h"
#include "platform/base/file_descriptor.h"

namespace vantrel::host {
namespace {

using testing::fileContents;
using testing::fuseAvailable;
using testing::patternOf;
constexpr std::size_t kMiB = std::size_t{1} << 20;

void writeAll(int fd, const std::string& bytes, off_t offset) {
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
}

// What `fd` reads at `offset`, asked of the view: the kernel's cached pages are dropped first.
std::string readThrough(int fd, off_t offset, std::size_t size) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::string bytes(size, '\0');
  const ssize_t count = ::pread(fd, bytes.data(), size, offset);
  bytes.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
  return bytes;
}

class ViewSharedDraftsTest : public testing::WorkViewTest {
 protected:
  // The replica's file of the change it holds for `name` (in the root) now:
  // whatever the replica records later, this one is read through it.
  FileDescriptor recorded(const std::string& name) {
    const std::optional<ReplicaItem> item = domain().replica().itemAt({name});
    EXPECT_TRUE(item) << name << " is not recorded";
    if (!item) return FileDescriptor(-1);
    return FileDescriptor(::open(domain().replica().contentPath(*item).c_str(), O_RDONLY | O_CLOEXEC));
  }
  // The whole contents of the file open as `fd`.
  static std::string contentsOf(const FileDescriptor& fd) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return "(not open)";
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    const ssize_t count = ::pread(fd.get(), bytes.data(), bytes.size(), 0);
    bytes.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
    return bytes;
  }
};

TEST_F(ViewSharedDraftsTest, WritesAfterAnFsyncLeaveTheVersionItRecordedAndReachTheServiceAtClose) {
  // Both ways a commit records: a draft digested with its record, and a larger one synced before it.
  for (const std::size_t size : {std::size_t{4'099}, 3 * kMiB + 5}) {
    SCOPED_TRACE(size);
    const std::string name = "new-" + std::to_string(size) + ".bin";
    const std::filesystem::path file = mount_ / name;
    const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string model = patternOf(size, 1);
    writeAll(fd, model, 0);
    ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
    const FileDescriptor atFsync = recorded(name);
    // Opened while the draft is open: it reads the draft.
    const int reader = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);

    const std::string middle = patternOf(5'000, 2);
    writeAll(fd, middle, 17);
    model.replace(17, middle.size(), middle);
    const std::string tail = patternOf(kMiB + 3, 3);
    writeAll(fd, tail, static_cast<off_t>(model.size()));
    model += tail;

    EXPECT_TRUE(contentsOf(atFsync) == patternOf(size, 1)) << "the recorded version changed after it was recorded";
    // A send that runs now sends what the fsync recorded.
    EXPECT_TRUE(onTheService(name) == patternOf(size, 1)) << "the service received other bytes than the fsync's";
    EXPECT_EQ(readThrough(reader, 17, middle.size()), middle);
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    ASSERT_EQ(::close(reader), 0);
    EXPECT_TRUE(onTheService(name) == model) << "the service received other bytes than the last ones written";
    EXPECT_TRUE(fileContents(file) == model) << "the view reads back other bytes";
  }
}

TEST_F(ViewSharedDraftsTest, AReaderOpenedBeforeTheDraftFollowsItOffTheRecordedFile) {
  const std::filesystem::path file = mount_ / "log.txt";
  const int reader = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  EXPECT_EQ(readThrough(reader, 0, 64), "first line\n");
  const int writer = ::open(file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  ASSERT_EQ(::write(writer, "second\n", 7), 7);
  ASSERT_EQ(::fsync(writer), 0) << std::strerror(errno);
  const FileDescriptor atFsync = recorded("log.txt");
  ASSERT_EQ(::write(writer, "third\n", 6), 6);  // appended: O_APPEND holds on the draft's new file too
  EXPECT_EQ(contentsOf(atFsync), "first line\nsecond\n");
  EXPECT_EQ(readThrough(reader, 0, 64), "first line\nsecond\nthird\n");
  ASSERT_EQ(::close(writer), 0) << std::strerror(errno);
  ASSERT_EQ(::close(reader), 0);
  EXPECT_EQ(onTheService("log.txt"), "first line\nsecond\nthird\n");
}

// Each way a program changes a file open on the view, run after a commit
// (the fsync of another descriptor) and before the last close.
TEST_F(ViewSharedDraftsTest, EveryChangeAfterACommitLeavesTheRecordedContentsAndReachesTheService) {
  const std::string base = "0123456789abcdef";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file, int fd)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a write through another descriptor",
       [](const std::filesystem::path& file, int) {
         const int other = ::open(file.c_str(), O_WRONLY);
         ASSERT_GE(other, 0) << std::strerror(errno);
         writeAll(other, "XY", 3);
         ASSERT_EQ(::close(other), 0) << std::strerror(errno);
       },
       "012XY56789abcdef"},
      {"ftruncate",
       [](const std::filesystem::path&, int fd) { ASSERT_EQ(::ftruncate(fd, 5), 0) << std::strerror(errno); },
       "01234"},
      {"truncate by name", [](const std::filesystem::path& file,
                              int) { ASSERT_EQ(::truncate(file.c_str(), 7), 0) << std::strerror(errno); },
       "0123456"},
      {"an open that truncates",
       [](const std::filesystem::path& file, int) {
         const int other = ::open(file.c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(other, 0) << std::strerror(errno);
         ASSERT_EQ(::write(other, "new", 3), 3);
         ASSERT_EQ(::close(other), 0) << std::strerror(errno);
       },
       "new"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string name = std::string(row.name) + ".txt";
    const std::filesystem::path file = mount_ / name;
    const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    writeAll(fd, base, 0);
    ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
    const FileDescriptor committed = recorded(name);
    row.change(file, fd);
    EXPECT_EQ(contentsOf(committed), base);
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_EQ(onTheService(name), row.expected);
    EXPECT_EQ(fileContents(file), row.expected);
  }
}

TEST_F(ViewSharedDraftsTest, TheLastBytesOfTwoDescriptorsReachTheServiceWhenOneClosesFirst) {
  const std::filesystem::path file = mount_ / "two.txt";
  const int first = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(first, 0) << std::strerror(errno);
  const int second = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(second, 0) << std::strerror(errno);
  writeAll(first, "from the first", 0);
  ASSERT_EQ(::close(first), 0) << std::strerror(errno);
  const FileDescriptor atClose = recorded("two.txt");
  writeAll(second, "FROM THE SECOND, longer", 0);
  EXPECT_EQ(contentsOf(atClose), "from the first");
  ASSERT_EQ(::close(second), 0) << std::strerror(errno);
  EXPECT_EQ(onTheService("two.txt"), "FROM THE SECOND, longer");
}

// The other program of the mapping tests: a mapping of a file of the mount
// faults its pages in through the mount, which this test program serves, so
// the mapping is made in a program of its own. Writes the job's "text" at
// "offset" through a shared mapping of "file": created with "base" first
// when given, and closed before the mapping is written when "close" is "1".
TEST(MappingProgram, DISABLED_WritesThroughAMapping) {
  const vantrel::testing::ChildJob job = vantrel::testing::childJob();
  const std::string& base = job.at("base");
  const bool create = job.at("create") == "1";
  const int fd = ::open(job.at("file").c_str(), create ? O_CREAT | O_EXCL | O_RDWR : O_RDWR, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  if (create) writeAll(fd, base, 0);
  void* mapped = ::mmap(nullptr, base.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);
  if (job.at("close") == "1") {
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  }
  const std::string& text = job.at("text");
  std::memcpy(static_cast<char*>(mapped) + std::stoul(job.at("offset")), text.data(), text.size());
  ASSERT_EQ(::munmap(mapped, base.size()), 0);
  if (job.at("close") != "1") {
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  }
}

TEST_F(ViewSharedDraftsTest, WhatAMappingWritesAfterACommitReachesTheService) {
  const auto map = [](const std::filesystem::path& file, const std::string& base, bool create, bool closeFirst) {
    return vantrel::testing::exitCodeOf(vantrel::testing::startChildTest(
        "MappingProgram.DISABLED_WritesThroughAMapping", {{"file", file.string()},
                                                          {"base", base},
                                                          {"create", create ? "1" : "0"},
                                                          {"close", closeFirst ? "1" : "0"},
                                                          {"offset", "5000"},
                                                          {"text", "MAPPED"}}));
  };
  const std::string base(8192, '.');
  std::string expected = base;
  expected.replace(5000, 6, "MAPPED");

  // Mapped by another program while this one holds the file open, after its fsync.
  const std::filesystem::path file = mount_ / "mapped.bin";
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  writeAll(fd, base, 0);
  ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
  const FileDescriptor atFsync = recorded("mapped.bin");
  ASSERT_EQ(map(file, base, false, false), 0);
  EXPECT_TRUE(contentsOf(atFsync) == base) << "the recorded version changed after it was recorded";
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  EXPECT_TRUE(onTheService("mapped.bin") == expected) << "the service did not receive the mapped write";

  // Written through the mapping after the file's only descriptor was closed
  // (which recorded it); the release after the unmap records the rest.
  const std::filesystem::path late = mount_ / "late.bin";
  ASSERT_EQ(map(late, base, true, true), 0);
  ASSERT_TRUE(testing::waitFor([&] {
    const std::optional<ReplicaItem> item = domain().replica().itemAt({"late.bin"});
    return item && fileContents(domain().replica().contentPath(*item)) == expected;
  }));
  EXPECT_TRUE(onTheService("late.bin") == expected) << "the service did not receive the mapped write";
}

}  // namespace
}  // namespace vantrel::host
