// FileDescriptor: owns one open file descriptor and closes it when it goes.
//
// Movable, not copyable; a negative descriptor (a failed open) owns nothing.
#pragma once

#include <unistd.h>

namespace vantrel {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // The moved-from value owns nothing afterwards.
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&&) = delete;

  int get() const noexcept { return fd_; }

 private:
  int fd_;  // closed by the destructor when not negative
};

}  // namespace vantrel
