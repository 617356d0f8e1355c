/*
 * Turns a stop request into a descriptor event, so that one poll call waits for the caller's
 * descriptor, the time limit and cancellation together. Each wait owns an eventfd and a stop
 * callback that writes to it. After poll returns, the token is checked before the results, so
 * cancellation wins over a descriptor that is ready at the same moment.
 */
#include "platform/base/descriptor_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace vantrel {

namespace {

// An eventfd that becomes readable when a stop token is triggered.
class StopDescriptor {
 public:
  // The eventfd is made before the callback is registered, because a token that is already stopped
  // runs the callback during registration.
  explicit StopDescriptor(const std::stop_token& stop)
      : descriptor_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}, wake_(stop, Signal{descriptor_.fd}) {
    if (descriptor_.fd < 0) throw POSIXError(errno, "eventfd");
  }
  StopDescriptor(const StopDescriptor&) = delete;
  StopDescriptor& operator=(const StopDescriptor&) = delete;

  int fd() const noexcept { return descriptor_.fd; }

 private:
  struct Owned {
    int fd;
    ~Owned() {
      if (fd >= 0) ::close(fd);
    }
  };
  struct Signal {
    int fd;
    void operator()() const noexcept {
      if (fd < 0) return;
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
  };

  // Members are destroyed in reverse: the callback is unregistered (waiting
  // for a running one) before the descriptor it writes to is closed.
  Owned descriptor_;
  std::stop_callback<Signal> wake_;
};

int pollTimeout(std::optional<std::chrono::milliseconds> timeout, Clock::TimePoint deadline) {
  if (!timeout) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::system().now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

short waitForDescriptor(int fd, short events, std::optional<std::chrono::milliseconds> timeout,
                        std::stop_token stop) {
  throwIfCancelled(stop);
  const StopDescriptor stopped(stop);
  // Fixed once, so an interrupted poll does not restart the limit: after 30 of 100 ms, about 70
  // remain. Without a limit pollTimeout ignores this value.
  const Clock::TimePoint deadline = Clock::system().now() + timeout.value_or(std::chrono::milliseconds{0});
  while (true) {
    pollfd watched[2] = {{fd, events, 0}, {stopped.fd(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, pollTimeout(timeout, deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw POSIXError(errno, "poll");
    }
    throwIfCancelled(stop);
    if (ready == 0) return 0;
    if (watched[0].revents != 0) return watched[0].revents;
  }
}

}  // namespace vantrel
