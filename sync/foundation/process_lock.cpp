#include "sync/foundation/process_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/base/error.h"

namespace vantrel {

namespace {

// errno as a POSIX error; a missing errno value becomes EIO.
[[noreturn]] void throwErrno(int value) { throw POSIXError(value != 0 ? value : EIO); }

// A lock attempt that may succeed on a later try.
bool isTransient(int value) { return value == EWOULDBLOCK || value == EAGAIN || value == EINTR; }

}  // namespace

ProcessLock::Held::~Held() {
  // Linux releases the descriptor even when close reports an error, so there
  // is nothing to retry.
  if (fd_ >= 0) ::close(fd_);
}

ProcessLock::Held ProcessLock::acquire(const std::stop_token& stop) const {
  const int fd = ::open(url_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno(errno);
  Held held(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (!isTransient(error)) throwErrno(error);
    clock_->sleepFor(kPollInterval, stop);
  }
  throwIfCancelled(stop);
  return held;
}

}  // namespace vantrel
