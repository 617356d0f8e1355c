/*
 * Checks the streamed size and digest against a one-shot digest of the same bytes, then the error
 * paths and the JSON text. The fixture gives each test its own temporary folder, into which the
 * input files are written, and deletes it with its contents afterwards.
 */
#include "sync/engine/manifest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/base/error.h"

namespace vantrel {
namespace {

// OpenSSL's one-shot digest, independent of the streaming code under test.
std::string oneShotSha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string text;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    text += pair;
  }
  return text;
}

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string; afterwards
    // it holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "manifest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Each call overwrites the same file. The unnamed stream is destroyed at the end of its
  // statement, which flushes and closes the file before the path is returned.
  std::filesystem::path fileWith(const std::string& bytes) const {
    const auto path = folder_ / "file";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  std::filesystem::path folder_;
};

TEST_F(ManifestTest, MatchesTheOneShotDigestAroundTheChunkBoundary) {
  constexpr std::size_t chunk = Manifest::kReadSize;
  // The sizes straddle one read buffer: chunk + 1 leaves a single byte for a later read, and 3 *
  // chunk + 5 is 3,145,733 bytes.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, chunk + 1, 3 * chunk + 5}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
    const Manifest manifest = Manifest::contentsOf(fileWith(bytes), {});
    EXPECT_EQ(manifest.size, static_cast<std::int64_t>(size));
    EXPECT_EQ(manifest.sha256, oneShotSha256(bytes)) << size;
  }
  EXPECT_EQ(Manifest::contentsOf(fileWith(""), {}).sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ManifestTest, ThrowsTheOpenErrorAndTheCancellationBetweenChunks) {
  try {
    Manifest::contentsOf(folder_ / "missing", {});
    ADD_FAILURE() << "no error";
  } catch (const POSIXError& error) {
    EXPECT_EQ(error.errnoValue(), ENOENT);
  }
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(Manifest::contentsOf(fileWith(std::string(2 * Manifest::kReadSize, 'x')), stop.get_token()),
               CancellationError);
  // The descriptor was closed: the process has as many open files as before.
  const auto openFiles = [] {
    // Listing the directory opens a descriptor of its own, which is counted in both calls and so
    // cancels out in the comparison.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = openFiles();
  // The file needs at least one byte: an empty one would end the loop before the stop is looked
  // at.
  EXPECT_THROW(Manifest::contentsOf(fileWith("abc"), stop.get_token()), CancellationError);
  EXPECT_EQ(openFiles(), before);
}

TEST_F(ManifestTest, IsWrittenAsSizeAndDigest) {
  EXPECT_EQ(json::encodeText(Manifest{.size = 3, .sha256 = "ab"}), R"({"size":3,"sha256":"ab"})");
}

}  // namespace
}  // namespace vantrel
