/*
 * Streams a file through SHA-256 in one pass and counts the same bytes it hashes, so size and
 * digest describe the same contents.
 */
#include "sync/engine/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/file_descriptor.h"

namespace vantrel {

Manifest Manifest::contentsOf(const std::filesystem::path& file, std::stop_token stop) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw POSIXError(errno, "open");
  const FileDescriptor closer(fd);
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  Sha256 digest;
  Manifest manifest;
  for (;;) {
    const ssize_t count = ::read(fd, buffer.get(), kReadSize);
    if (count < 0) {
      // A signal interrupted the read before it transferred anything, so repeating it loses no
      // bytes.
      if (errno == EINTR) continue;
      throw POSIXError(errno, "read");
    }
    if (count == 0) break;
    // Comes after the end-of-file check, so an empty file yields its manifest even when a stop was
    // requested.
    throwIfCancelled(stop);
    digest.update(buffer.get(), static_cast<std::size_t>(count));
    manifest.size += count;
  }
  manifest.sha256 = digest.finishHex();
  return manifest;
}

}  // namespace vantrel
