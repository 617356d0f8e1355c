// Test support for the database layer's tests: a temporary folder that is
// removed with everything in it when the test ends, and a configuration that
// waits for a busy file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/database/database.h"

namespace vantrel::database::testing {

// Waits long enough for another connection's transaction to end.
inline constexpr Configuration kWaiting{.busyTimeout = std::chrono::milliseconds(5000)};

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vantrel-database-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vantrel::database::testing
