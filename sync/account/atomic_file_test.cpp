/*
 * Checks the file helpers on a real temporary folder: reading, replacing and removing a record. A
 * missing file is an ordinary result for reading but an error for removing, and other failures
 * surface as POSIXError with the system's errno. Replacement must leave either the old or the new
 * content and no stray file, so those tests also list the folder.
 */
#include "sync/account/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sync/account/account_test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

using testing::filesIn;
using testing::readText;
using testing::writeText;

class AtomicFileTest : public testing::AccountTest {
 protected:
  fs::path file() const { return directory() / "record.json"; }
};

TEST_F(AtomicFileTest, MissingFileOrFolderReadsAsNone) {
  EXPECT_EQ(readFileIfExists(file()), std::nullopt);
  EXPECT_EQ(readFileIfExists(directory() / "absent" / "record.json"), std::nullopt);
}

TEST_F(AtomicFileTest, OtherReadFailuresAreThrown) {
  // Reading a folder fails with EISDIR, which is not "no such file".
  const auto error = testing::errorOf<POSIXError>([&] { readFileIfExists(directory()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errnoValue(), EISDIR);
}

TEST_F(AtomicFileTest, ReplacesWholeFileAndLeavesNoTemporary) {
  // Longer than the new text, so a write over it without truncation would leave a tail behind.
  writeText(file(), "a much longer old record");
  replaceFileAtomically(file(), "new");
  EXPECT_EQ(readFileIfExists(file()), "new");
  EXPECT_EQ(filesIn(directory()), std::vector<std::string>{"record.json"});
  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  // The record must be readable and writable by its owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(AtomicFileTest, FailedReplacementKeepsTargetAndRemovesTemporary) {
  // A non-empty folder in the record's place cannot be renamed over.
  fs::create_directory(file());
  writeText(file() / "inside", "kept");
  const auto error = testing::errorOf<POSIXError>([&] { replaceFileAtomically(file(), "new"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errnoValue(), EISDIR);
  EXPECT_EQ(readText(file() / "inside"), "kept");
  // The temporary file must be gone after a failure too, or failed attempts would pile up.
  EXPECT_EQ(filesIn(directory()), std::vector<std::string>{"record.json"});
}

// The missing folder is reported, not created.
TEST_F(AtomicFileTest, ReplacementInMissingFolderFails) {
  const auto error =
      testing::errorOf<POSIXError>([&] { replaceFileAtomically(directory() / "absent" / "record.json", "x"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errnoValue(), ENOENT);
}

TEST_F(AtomicFileTest, RemoveFileReportsMissingFile) {
  writeText(file(), "x");
  removeFile(file());
  EXPECT_FALSE(fs::exists(file()));
  const auto error = testing::errorOf<POSIXError>([&] { removeFile(file()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errnoValue(), ENOENT);
}

}  // namespace
}  // namespace vantrel
