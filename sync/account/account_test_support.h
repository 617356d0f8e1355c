// Fixtures shared by the account tests: a configuration in a temporary
// container, sample catalogs, file helpers and error checks.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/fileprovider/error.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/settings.h"
#include "sync/foundation/settings_test_support.h"
#include "sync/foundation/sync_error.h"

namespace vantrel::testing {

namespace fs = std::filesystem;

inline constexpr const char* kServer = "https://api.vantrel.test/v1";
inline constexpr const char* kUserID = "5b1f3c2a-9d4e-4f60-8a7b-1c2d3e4f5a6b";
inline constexpr const char* kWorkspaceA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline constexpr const char* kRootA = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline constexpr const char* kWorkspaceB = "0b1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline constexpr const char* kRootB = "1b1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline constexpr const char* kItem = "2c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The lower-case hexadecimal SHA-256 of `bytes`, computed without the code
// under test.
inline std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// `text` with its ASCII letters upper-cased.
inline std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

inline Components::Schemas::Workspace workspace(std::string id, std::string rootId, std::string name = "Design") {
  return {std::move(id), std::move(name), std::move(rootId), Components::Schemas::Workspace::rolePayload::editor};
}

inline Components::Schemas::CatalogEntry entry(Components::Schemas::Workspace workspace,
                                               std::string generation = "g1") {
  return {.workspace = std::move(workspace), .slug = "design", .generation = std::move(generation)};
}

// The catalog of kUserID with workspaces A and B, in that order.
inline Components::Schemas::WorkspaceCatalog sampleCatalog() {
  return {kUserID, {entry(workspace(kWorkspaceA, kRootA, "Design")), entry(workspace(kWorkspaceB, kRootB, "Legal"))}};
}

inline std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The files in `folder`, by name, sorted.
inline std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A temporary container with a staging configuration whose API URL is
// `server`.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "account-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    settings_.emplace(settingsFor(kServer));
  }
  void TearDown() override { fs::remove_all(root_); }

  Settings settingsFor(const std::string& server) const { return stagingSettings(root_, server); }

  const Settings& settings() const { return *settings_; }
  fs::path directory() const { return settings_->directory(); }

  fs::path root_;
  std::optional<Settings> settings_;
};

// Another process holding the lock file `lockFile` (flock, as ProcessLock
// takes it) from construction until release().
class ChildLockHolder {
 public:
  explicit ChildLockHolder(const fs::path& lockFile) {
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
      char byte = 'x';
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::_exit(::read(go[0], &byte, 1) == 1 ? 0 : 2);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char byte = 0;
    const bool holding = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!holding) throw std::runtime_error("the child could not take the lock");
  }
  ChildLockHolder(const ChildLockHolder&) = delete;
  ChildLockHolder& operator=(const ChildLockHolder&) = delete;
  ~ChildLockHolder() { release(); }

  // Lets the child release the lock and exit, and waits for it.
  void release() {
    if (pid_ <= 0) return;
    const char byte = 'x';
    [[maybe_unused]] const auto written = ::write(go_, &byte, 1);
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

// Runs `action` and returns the error it throws as E; fails the test when it
// throws nothing or something else.
template <class E>
std::optional<E> errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "unexpected error: " << other.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error was thrown";
  return std::nullopt;
}

// `action` throws a SyncError equal to `expected`.
inline void expectSyncError(const std::function<void()>& action, const SyncError& expected) {
  const auto error = errorOf<SyncError>(action);
  if (error) {
    EXPECT_TRUE(*error == expected) << error->description();
  }
}

// `action` throws fp::Error noSuchItem with empty user info.
inline void expectNoSuchItem(const std::function<void()>& action) {
  const auto error = errorOf<fp::Error>(action);
  if (!error) return;
  EXPECT_EQ(error->domain(), fp::kErrorDomain);
  EXPECT_EQ(error->code(), fp::Error::noSuchItem);
  EXPECT_TRUE(error->userInfo().empty());
}

// One damaged file and the kind of DecodingError reading it must give.
struct DamagedFile {
  const char* what;
  std::string text;
  DecodingError::Kind kind;
};

// For each row: writes its text to `file`, expects `read` to throw a
// DecodingError of the row's kind, then runs `check` (when given) on the row.
inline void expectDamagedFiles(const fs::path& file, std::initializer_list<DamagedFile> rows,
                               const std::function<void()>& read,
                               const std::function<void(const DamagedFile&)>& check = {}) {
  for (const DamagedFile& row : rows) {
    SCOPED_TRACE(row.what);
    writeText(file, row.text);
    const auto error = errorOf<DecodingError>(read);
    if (error) {
      EXPECT_EQ(error->kind(), row.kind) << error->debugDescription();
    }
    if (check) check(row);
  }
}

}  // namespace vantrel::testing
