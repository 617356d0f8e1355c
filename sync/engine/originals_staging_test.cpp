/*
 * Runs the staging functions against real files in a temporary directory, and the two naming
 * functions on plain strings. A fixture test gets its own root, with sources written directly in
 * it and a pending folder two levels down that does not exist yet, so stageFile has to create it.
 * Counting the entries of that folder afterwards shows whether a refused or cancelled call left a
 * copy behind. The naming tests need no files and work around the limit of 255 bytes.
 */
#include "sync/engine/originals_staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/base/uuid.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An exception of another type passes through and fails the test; the 0 is returned only after a
// failure has been recorded.
std::int64_t cocoaCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CocoaError& error) {
    EXPECT_TRUE(error.userInfo().empty());
    return error.code();
  }
  ADD_FAILURE() << "no Cocoa error";
  return 0;
}

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "staging-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the buffer of `pattern`, so root_ can be set
    // only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    pending_ = root_ / "workspace" / kPendingOriginalsFolder;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write(const std::string& name, const std::string& bytes) const {
    const fs::path path = root_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Names with a leading dot count too, so a leftover staged copy is seen. A folder that was never
  // created counts as 0, since directory_iterator would throw on it.
  std::size_t pendingFiles() const {
    if (!fs::exists(pending_)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(pending_), fs::directory_iterator{}));
  }

  fs::path root_;
  fs::path pending_;
};

TEST_F(StagingTest, CopiesTheSourcePrivatelyWithItsManifest) {
  // The odd 11 bytes make a buffered copy end on a short read. The pattern repeats every 253
  // bytes, which does not divide 1 MiB, so a swapped or repeated block would change the contents.
  std::string bytes(3 * 1024 * 1024 + 11, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
  const fs::path source = write("source.bin", bytes);

  const StagedCopy staged = stageFile(pending_, source, {});

  EXPECT_EQ(staged.url.parent_path(), pending_);
  const std::string name = staged.url.filename().string();
  ASSERT_TRUE(name.starts_with(".staging-"));
  const auto uuid = Uuid::parse(name.substr(9));
  ASSERT_TRUE(uuid);
  // Parsing alone would also accept other spellings; comparing with wire() pins the canonical
  // form.
  EXPECT_EQ(uuid->wire(), name.substr(9));
  EXPECT_EQ(contentsOf(staged.url), bytes);
  EXPECT_EQ(staged.manifest, Manifest::contentsOf(source, {}));
  struct stat status{};
  ASSERT_EQ(::stat(staged.url.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(StagingTest, RefusesWhatIsNotARegularFileOrTooLargeAndLeavesNothing) {
  const fs::path target = write("target", "x");
  fs::create_symlink(target, root_ / "link");
  fs::create_directory(root_ / "folder");
  // No one writes to this FIFO, so a blocking open for reading would hang the test; stageFile
  // opens it with O_NONBLOCK and then refuses it by its type.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const int sparse = ::open((root_ / "huge").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(sparse, 0);
  // One byte above the limit. ftruncate only sets the length, so the test does not have to write
  // 50 GiB.
  ASSERT_EQ(::ftruncate(sparse, kMaximumUploadSize + 1), 0);
  ::close(sparse);

  struct Row {
    const char* name;
    std::int64_t code;
  };
  const Row rows[] = {{"link", kFeatureUnsupported},
                      {"folder", kFeatureUnsupported},
                      {"fifo", kFeatureUnsupported},
                      {"huge", kFileWriteOutOfSpace}};
  for (const auto& row : rows) {
    EXPECT_EQ(cocoaCodeOf([&] { stageFile(pending_, root_ / row.name, {}); }), row.code) << row.name;
  }
  // These refusals come before stageFile creates the folder, so the count is 0 because the folder
  // is missing.
  EXPECT_EQ(pendingFiles(), 0u);
  EXPECT_THROW(stageFile(pending_, root_ / "missing", {}), POSIXError);
}

TEST_F(StagingTest, ACancelledCopyLeavesNoFile) {
  const fs::path source = write("source.bin", std::string(2 * 1024 * 1024, 'a'));
  std::stop_source stop;
  // The stop is requested before the call, so the first check in the copy loop throws. The folder
  // and the empty staged copy exist by then, and the count of 0 shows that the copy was removed
  // again.
  stop.request_stop();
  EXPECT_THROW(stageFile(pending_, source, stop.get_token()), CancellationError);
  EXPECT_EQ(pendingFiles(), 0u);
}

TEST_F(StagingTest, RemoveIfPresentIgnoresAMissingFile) {
  const fs::path file = write("gone", "x");
  removeIfPresent(file);
  EXPECT_FALSE(fs::exists(file));
  // The second call meets ENOENT, which counts as success.
  removeIfPresent(file);
}

TEST(SnapshotNameTest, JoinsKeyAndNameUnlessThatIsTooLong) {
  const std::string key(64, 'a');
  EXPECT_EQ(snapshotName(key, "report.pdf"), key + " -- report.pdf");
  // 64 bytes of key, 4 of separator and 187 of name make 255, the longest joined name; one byte
  // more falls back to the key.
  EXPECT_EQ(snapshotName(key, std::string(187, 'n')), key + " -- " + std::string(187, 'n'));  // 255 bytes
  EXPECT_EQ(snapshotName(key, std::string(188, 'n')), key);                                   // 256 bytes
}

TEST(ConflictNameTest, PutsTheTagBeforeTheExtensionAndCutsOnCharacterBoundaries) {
  const std::string tag = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const std::string mark = " (conflict " + tag + ")";
  EXPECT_EQ(conflictName("README", tag), "README" + mark);
  EXPECT_EQ(conflictName("archive.tar.gz", tag), "archive.tar" + mark + ".gz");
  EXPECT_EQ(conflictName("report.pdf", tag), "report" + mark + ".pdf");
  // A dot in first or last place starts no extension, so the mark goes at the very end.
  EXPECT_EQ(conflictName(".bashrc", tag), ".bashrc" + mark);
  EXPECT_EQ(conflictName("notes.", tag), "notes." + mark);

  // 300 bytes of two-byte characters: cut between characters, at most 255 bytes.
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "\xC3\xA9";
  // The suffix takes 52 bytes: 48 for the mark and 4 for ".txt". That leaves room for 203, of
  // which 101 two-byte characters fill 202, giving 254 in total.
  const std::string cut = conflictName(accented + ".txt", tag);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with(mark + ".txt"));
  EXPECT_EQ((cut.size() - mark.size() - 4) % 2, 0u);
  EXPECT_GT(cut.size() + 2, 255u);  // no room was left for one more character

  // An extension too long for the suffix stays inside the cut name.
  const std::string longExtension = "name." + std::string(250, 'e');
  // With this extension the suffix would take 48 + 1 + 250 = 299 bytes, above 254, so the whole
  // name is treated as the base and cut to 207 bytes.
  const std::string noExtension = conflictName(longExtension, tag);
  EXPECT_TRUE(noExtension.ends_with(mark));
  EXPECT_TRUE(noExtension.starts_with("name.eee"));
  EXPECT_LE(noExtension.size(), 255u);
}

TEST(ConflictNameTest, NeverSplitsACombiningSequenceOrAnEmojiSequence) {
  const std::string tag = "t";
  const std::string mark = " (conflict t)";
  struct Row {
    const char* name;
    std::string cluster;
  };
  const Row rows[] = {
      {"e and a combining acute accent", "e\xCC\x81"},
      {"a family emoji (ZWJ sequence)",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"},
  };
  for (const auto& row : rows) {
    // Fill up to just below the limit so that the cluster straddles it.
    const std::size_t room = 255 - mark.size();
    // The filler leaves room for all but the last byte of the cluster. For the accented "e", room
    // is 242 and the filler 240: the bare "e" would fit, but the 3-byte cluster would not, so it
    // is dropped whole. The "yyyy" behind it must not appear either, as cutting stops at the first
    // cluster that does not fit.
    const std::string filler(room - row.cluster.size() + 1, 'x');
    const std::string result = conflictName(filler + row.cluster + "yyyy", tag);
    EXPECT_EQ(result, filler + mark) << row.name;
  }
}

}  // namespace
}  // namespace vantrel
