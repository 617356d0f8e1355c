// The application's one instance: the process that holds an exclusive lock
// (flock) on the file beside its single-instance socket, from before anything
// else of it starts to its end. The kernel drops the lock with the process
// however it ends, so an instance that crashed never blocks the next start,
// and two starts at the same moment never both win.
//
// A start that does not get the lock hands its request over to the holder
// through the socket and exits; the holder may not be listening yet, so the
// hand-over is tried again until it is (or until the holder went away, when
// the lock is taken after all).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "platform/base/file_descriptor.h"
#include "platform/instance/instance_socket.h"

namespace vantrel::instance {

// The held lock; released when it goes (or with the process).
class InstanceLock {
 public:
  // Takes the lock on `path` (a regular file, made 0600 when missing; a
  // symbolic link is refused) without waiting. None while another process
  // holds it. Throws POSIXError when the file cannot be opened or locked.
  static std::optional<InstanceLock> tryAcquire(const std::filesystem::path& path);

 private:
  explicit InstanceLock(FileDescriptor fd) noexcept : fd_(std::move(fd)) {}

  FileDescriptor fd_;  // the open lock file; the lock lives with it
};

// The lock file of the instance that listens at `socket`: the socket's path
// with ".lock" appended, in the same private folder.
std::filesystem::path lockPathOf(const std::filesystem::path& socket);

// Decides the part of this start. Returns the lock when this process is the
// application's instance from now on. Otherwise calls `handOver`, which
// gives the running instance this start's request and answers noListener
// while that instance is not listening (yet, or any more); the lock and the
// hand-over are then tried again every kRetryInterval. Returns none once the
// request was delivered. Throws POSIXError ETIMEDOUT when the holder of the
// lock did not listen within `patience`, InstanceLock's errors, and what
// `handOver` throws.
inline constexpr std::chrono::milliseconds kRetryInterval{50};
std::optional<InstanceLock> claimOrHandOver(const std::filesystem::path& socket,
                                            const std::function<Delivery()>& handOver,
                                            std::chrono::milliseconds patience);

}  // namespace vantrel::instance
