// Cancellable waits on file descriptors, for the few threads that watch a
// kernel or bus socket (network path, logind).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace vantrel {

// Waits until `fd` reports one of the poll(2) `events`, until `timeout`
// passes (none: no limit) or until `stop` is requested. Returns the reported
// poll(2) revents (POLLHUP/POLLERR included), 0 when the time-out passed.
// Throws CancellationError when `stop` is requested, also on entry, and
// POSIXError when the wait itself fails. A signal interrupting the wait
// continues it. Safe to call from any number of threads at once.
short waitForDescriptor(int fd, short events, std::optional<std::chrono::milliseconds> timeout,
                        std::stop_token stop);

}  // namespace vantrel
