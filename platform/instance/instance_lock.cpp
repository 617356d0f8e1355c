/*
 * Settles by a non-blocking flock whether this process becomes the instance or passes its request
 * to the process that is. claimOrHandOver alternates between tryAcquire and the caller's handOver
 * until one of them succeeds, an error is thrown or the patience runs out.
 */
#include "platform/instance/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <thread>
#include <utility>

#include "platform/base/error.h"

namespace vantrel::instance {

std::optional<InstanceLock> InstanceLock::tryAcquire(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_CLOEXEC
  // matters because a flock belongs to the open file description: a program started by exec would
  // otherwise inherit it and keep the lock held.
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throw POSIXError(errno, "open " + path.string());
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw POSIXError(errno, "fstat " + path.string());
  if (!S_ISREG(status.st_mode)) throw POSIXError(EPERM, path.string() + " is not a regular file");
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) throw POSIXError(errno, "flock " + path.string());
  }
  return InstanceLock(std::move(fd));
}

std::filesystem::path lockPathOf(const std::filesystem::path& socket) {
  std::filesystem::path path = socket;
  path += ".lock";
  return path;
}

std::optional<InstanceLock> claimOrHandOver(const std::filesystem::path& socket,
                                            const std::function<Delivery()>& handOver,
                                            std::chrono::milliseconds patience) {
  const std::filesystem::path lockPath = lockPathOf(socket);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (std::optional<InstanceLock> lock = InstanceLock::tryAcquire(lockPath)) return lock;
    if (handOver() == Delivery::delivered) return std::nullopt;
    // Checked after both attempts, so even a patience of zero gets one try at each.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw POSIXError(ETIMEDOUT, "the running instance did not begin to listen");
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
}

}  // namespace vantrel::instance
