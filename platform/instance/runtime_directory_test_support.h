// ScopedRuntimeDirectory: a private, empty XDG_RUNTIME_DIR for a test, so that
// instance sockets never meet the user's real ones. The previous value comes
// back and the folder is removed when it goes. Changes the process
// environment: not for tests that run threads while it is made or destroyed.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel::instance {

class ScopedRuntimeDirectory {
 public:
  ScopedRuntimeDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-runtime-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) previous_ = previous;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~ScopedRuntimeDirectory() {
    if (previous_) {
      ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedRuntimeDirectory(const ScopedRuntimeDirectory&) = delete;
  ScopedRuntimeDirectory& operator=(const ScopedRuntimeDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;  // XDG_RUNTIME_DIR before, if it was set
};

}  // namespace vantrel::instance
