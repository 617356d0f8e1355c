/*
 * Reads whole files, and replaces them by way of a temporary file that takes the record's name
 * only once its bytes are on disk. replaceFileAtomically runs the helpers in a fixed order: write,
 * fsync, close, rename, folder sync. Up to the rename a failure removes the temporary; after it
 * there is none left to remove.
 */
#include "platform/base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "platform/base/error.h"

namespace vantrel {
namespace {

// Closes the descriptor it owns on every path.
class Descriptor {
 public:
  // Takes a failed open's -1 as well; callers check get() before use.
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now, so that a failing close is reported rather than ignored.
  void close(const std::filesystem::path& file) {
    const int fd = fd_;
    // Cleared before closing, so the destructor cannot close the same number again after it has
    // been reused elsewhere.
    fd_ = -1;
    if (::close(fd) != 0) throw POSIXError(errno, file.string());
  }

 private:
  int fd_;
};

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& file) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw POSIXError(errno, file.string());
    }
    // write may take only part: of 10 bytes with 4 written, the next round sends the other 6.
    // Empty input writes nothing.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A temporary that cannot be removed is left behind: its hidden name keeps it
// apart from the records, and the replacement's own error is what matters.
void removeTemporary(const std::filesystem::path& temporary) noexcept { ::unlink(temporary.c_str()); }

}  // namespace

void syncFolder(const std::filesystem::path& folder) {
  const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw POSIXError(errno, folder.string());
  if (::fsync(fd.get()) != 0 && errno != EINVAL) throw POSIXError(errno, folder.string());
}

std::optional<std::string> readFileIfExists(const std::filesystem::path& file) {
  const Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw POSIXError(errno, file.string());
  }
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    // Only 0 means the end; a short read just leads to another round.
    if (count == 0) return contents;
    if (count < 0) {
      if (errno == EINTR) continue;
      throw POSIXError(errno, file.string());
    }
    contents.append(buffer, static_cast<std::size_t>(count));
  }
}

void replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
  const std::filesystem::path folder = file.parent_path();
  // In the same folder because rename cannot cross file systems. "record.json" gives
  // ".record.json." and six characters chosen by mkostemp.
  std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  const int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (raw < 0) throw POSIXError(errno, file.string());
  const std::filesystem::path temporary = pattern;
  Descriptor fd(raw);
  try {
    writeAll(fd.get(), bytes, temporary);
    // Flushed before the rename; otherwise a crash could leave the record's name on missing or
    // partial data.
    if (::fsync(fd.get()) != 0) throw POSIXError(errno, temporary.string());
    fd.close(temporary);
    if (::rename(temporary.c_str(), file.c_str()) != 0) throw POSIXError(errno, file.string());
  } catch (...) {
    removeTemporary(temporary);
    throw;
  }
  // A bare file name has an empty parent path, which open would refuse, so the current folder is
  // synced instead.
  syncFolder(folder.empty() ? std::filesystem::path(".") : folder);
}


void removeFile(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0) throw POSIXError(errno, file.string());
}

}  // namespace vantrel
