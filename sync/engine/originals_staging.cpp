#include "sync/engine/originals_staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/file_descriptor.h"
#include "platform/base/uuid.h"
#include "platform/bundle/container.h"
#include "sync/engine/write_all.h"
#include "sync/foundation/text.h"
#include "sync/foundation/workspace_log.h"

namespace vantrel {

namespace {

// Bytes moved by one copy call, so a stop request is seen between calls.
constexpr std::size_t kCopyChunk = 64 * 1024 * 1024;
constexpr std::size_t kFallbackBuffer = 1024 * 1024;

CocoaError featureUnsupported() {
  return CocoaError(kFeatureUnsupported, "The requested operation is not supported.");
}

}  // namespace

CocoaError outOfSpaceError() {
  return CocoaError(kFileWriteOutOfSpace, "The file couldn't be saved because there isn't enough space.");
}

namespace {

// Opens `source` for reading without following a link and without blocking
// on a FIFO, and checks that descriptor. Returns it with its size.
std::pair<int, std::int64_t> openRegularSource(const std::filesystem::path& source) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) throw featureUnsupported();
    throw POSIXError(errno, "open");
  }
  struct stat status{};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    throw POSIXError(error, "fstat");
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    throw featureUnsupported();
  }
  return {fd, static_cast<std::int64_t>(status.st_size)};
}

// Copies what is left of `from` into `to` through a buffer.
void copyThroughBuffer(int from, int to, std::stop_token stop) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kFallbackBuffer);
  for (;;) {
    throwIfCancelled(stop);
    const ssize_t count = ::read(from, buffer.get(), kFallbackBuffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw POSIXError(errno, "read");
    }
    if (count == 0) return;
    writeAll(to, buffer.get(), static_cast<std::size_t>(count));
  }
}

// Copies all of `from` into `to` in the kernel where the file systems allow
// it, else through a buffer. Both offsets start at 0.
void copyContents(int from, int to, std::stop_token stop) {
  for (;;) {
    throwIfCancelled(stop);
    const ssize_t count = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunk, 0);
    if (count == 0) return;
    if (count > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) {
      return copyThroughBuffer(from, to, stop);
    }
    throw POSIXError(errno, "copy_file_range");
  }
}

// `text` cut to whole clusters so that it and `suffix` take fewer than 256
// bytes, followed by `suffix`.
std::string fitted(std::string_view text, std::string_view suffix) {
  std::string result;
  for (const std::string_view cluster : text::graphemeClusters(text)) {
    if (result.size() + cluster.size() + suffix.size() >= 256) break;
    result.append(cluster);
  }
  result.append(suffix);
  return result;
}

}  // namespace

LockedFile createLockedFile(const std::filesystem::path& folder, std::string_view prefix) {
  for (;;) {
    std::filesystem::path path = folder / (std::string(prefix) + Uuid::random().wire());
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw POSIXError(errno, "open");
    // Blocks only while a sweep holds it, which then removes it.
    int locked = 0;
    while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat status{};
    if (locked != 0 || ::fstat(fd.get(), &status) != 0) {
      const POSIXError failure(errno, "flock");
      removeIfPresent(path);
      throw failure;
    }
    if (status.st_nlink > 0) return LockedFile{std::move(path), std::move(fd)};
  }
}

namespace {

// Removes `path` when it is a regular file that nobody holds locked.
void removeIfUnlocked(const std::filesystem::path& path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return;  // gone meanwhile, or a link: nothing of ours
  struct stat opened{};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // its writer lives
  // The name must still be this file: a writer may have renamed it (to a
  // snapshot) before letting go of it.
  struct stat named{};
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return;
  removeIfPresent(path);
}

}  // namespace

void sweepLeftovers(const std::filesystem::path& folder, std::string_view prefix) noexcept {
  try {
    std::error_code error;
    std::filesystem::directory_iterator entry(folder, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
      if (entry->path().filename().native().starts_with(prefix)) removeIfUnlocked(entry->path());
    }
    if (error && error != std::errc::no_such_file_or_directory) {
      reportCleanupFailure(std::make_exception_ptr(POSIXError(error.value(), "readdir")));
    }
  } catch (...) {
    reportCleanupFailure(std::current_exception());
  }
}

StagedCopy stageFile(const std::filesystem::path& folder, const std::filesystem::path& source,
                     std::stop_token stop) {
  const auto [sourceFD, size] = openRegularSource(source);
  const FileDescriptor sourceGuard(sourceFD);
  if (size > kMaximumUploadSize) throw outOfSpaceError();
  bundle::createPrivateDirectories(folder);
  sweepLeftovers(folder, kStagingPrefix);

  LockedFile copy = createLockedFile(folder, kStagingPrefix);
  Manifest manifest;
  try {
    copyContents(sourceFD, copy.fd.get(), stop);
    // On disk before anything journals it: a copy lost to a power loss would
    // leave an upload whose snapshot no longer holds what its entry says.
    // The descriptor stays open after that, as the copy's lock.
    if (::fsync(copy.fd.get()) != 0) throw POSIXError(errno, "fsync");
    manifest = Manifest::contentsOf(copy.path, stop);
  } catch (...) {
    removeIfPresent(copy.path);
    throw;
  }
  if (manifest.size > kMaximumUploadSize) {
    removeIfPresent(copy.path);
    throw outOfSpaceError();
  }
  return StagedCopy{std::move(copy.path), std::move(manifest), std::move(copy.fd)};
}

void removeIfPresent(const std::filesystem::path& url) noexcept {
  if (::unlink(url.c_str()) == 0 || errno == ENOENT) return;
  reportCleanupFailure(std::make_exception_ptr(POSIXError(errno, "unlink")));
}

std::string snapshotName(std::string_view intent, std::string_view name) {
  std::string full = std::string(intent) + " -- " + std::string(name);
  if (full.size() >= 256) return std::string(intent);
  return full;
}

std::string conflictName(std::string_view name, std::string_view tag) {
  const std::size_t dot = name.rfind('.');
  const bool hasExtension = dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
  if (hasExtension) {
    const std::string suffix = " (conflict " + std::string(tag) + ")." + std::string(name.substr(dot + 1));
    if (suffix.size() <= 254) return fitted(name.substr(0, dot), suffix);
  }
  return fitted(name, " (conflict " + std::string(tag) + ")");
}

}  // namespace vantrel
