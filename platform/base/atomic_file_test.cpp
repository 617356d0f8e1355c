/*
 * Exercises reading, replacing and removing on real files, with a fresh directory for each test.
 * errnoOf turns a thrown POSIXError into its number, so a test can tell the expected failure from
 * another one, and filesIn shows whether a temporary was left behind.
 */
#include "platform/base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Reads without the code under test; a missing file gives an empty string here, not a failure.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Hidden names are listed too, so a leftover ".record.json.XXXXXX" would show. Sorted because
// directory order is unspecified.
std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The errno of the POSIXError `action` throws; none when it throws nothing.
template <class Action>
std::optional<int> errnoOf(Action action) {
  // Other exception types pass through and fail the test. An action that succeeds gives none,
  // which equals no errno.
  try {
    action();
  } catch (const POSIXError& error) {
    return error.errnoValue();
  }
  return std::nullopt;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "atomic-file-XXXXXX";
    // A fatal failure here makes the test body be skipped, so no test runs without its directory.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { fs::remove_all(directory_); }

  const fs::path& directory() const { return directory_; }
  fs::path file() const { return directory_ / "record.json"; }

 private:
  fs::path directory_;
};

TEST_F(AtomicFileTest, MissingFileOrFolderReadsAsNone) {
  EXPECT_EQ(readFileIfExists(file()), std::nullopt);
  // A missing parent also fails with ENOENT, so it reads as none.
  EXPECT_EQ(readFileIfExists(directory() / "absent" / "record.json"), std::nullopt);
}

TEST_F(AtomicFileTest, OtherReadFailuresAreThrown) {
  // Reading a folder fails with EISDIR, which is not "no such file".
  EXPECT_EQ(errnoOf([&] { readFileIfExists(directory()); }), EISDIR);
}

TEST_F(AtomicFileTest, ReplacesWholeFileAndLeavesNoTemporary) {
  // Longer than the new text, so an overwrite in place without truncation would leave a visible
  // tail.
  writeText(file(), "a much longer old record");
  replaceFileAtomically(file(), "new");
  EXPECT_EQ(readFileIfExists(file()), "new");
  EXPECT_EQ(filesIn(directory()), std::vector<std::string>{"record.json"});
  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  // The mode comes from the temporary file, not from the record that writeText made.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(AtomicFileTest, FailedReplacementKeepsTargetAndRemovesTemporary) {
  // A non-empty folder in the record's place cannot be renamed over.
  fs::create_directory(file());
  writeText(file() / "inside", "kept");
  // Writing and syncing succeed here and only the rename fails, which takes the path through the
  // cleanup.
  EXPECT_EQ(errnoOf([&] { replaceFileAtomically(file(), "new"); }), EISDIR);
  EXPECT_EQ(readText(file() / "inside"), "kept");
  EXPECT_EQ(filesIn(directory()), std::vector<std::string>{"record.json"});
}

TEST_F(AtomicFileTest, ReplacementInMissingFolderFails) {
  // Fails when the temporary is created, before anything is written.
  EXPECT_EQ(errnoOf([&] { replaceFileAtomically(directory() / "absent" / "record.json", "x"); }), ENOENT);
}

TEST_F(AtomicFileTest, RemoveFileReportsMissingFile) {
  writeText(file(), "x");
  removeFile(file());
  EXPECT_FALSE(fs::exists(file()));
  // Unlike a read, a second removal treats the missing file as an error.
  EXPECT_EQ(errnoOf([&] { removeFile(file()); }), ENOENT);
}

}  // namespace
}  // namespace vantrel
