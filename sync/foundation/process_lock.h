// ProcessLock: an exclusive advisory lock on one lock file, held while a body runs.
//
// The application and the extension are separate processes over the same
// shared files, and each runs many threads; ProcessLock serialises work on one
// shared record across all of them. Every acquisition opens the lock file
// afresh and takes flock(LOCK_EX) on that new open file description, so other
// processes and other threads of this process exclude each other alike.
// Closing the descriptor is the release; nothing else unlocks.
//
// The lock file is created on first use (mode 0600, less the umask) and is
// never truncated, read, written or deleted. Locks are exclusive only and not
// re-entrant: a body must not take the lock file it already holds (it would
// wait for itself forever); taking a different lock file inside a body is fine.
// Waiters are not queued: whichever attempt comes first after a release wins.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "platform/base/clock.h"

namespace vantrel {

class ProcessLock {
 public:
  // How long a waiter sleeps between attempts while the lock is held elsewhere.
  static constexpr std::chrono::milliseconds kPollInterval{50};

  // Only stores the location; nothing is opened or created. `clock` paces the
  // polling and must outlive every call of withLock.
  explicit ProcessLock(std::filesystem::path url, Clock& clock = Clock::system())
      : url_(std::move(url)), clock_(&clock) {}

  const std::filesystem::path& url() const noexcept { return url_; }

  // Runs `body` with the lock held and returns its result.
  //
  // Opens the lock file (O_RDWR|O_CREAT|O_NOFOLLOW|O_CLOEXEC, 0600) and tries
  // flock(LOCK_EX|LOCK_NB); while the lock is held elsewhere (or the attempt is
  // interrupted) sleeps kPollInterval on the clock and tries again, without
  // limit. Blocks the calling thread meanwhile; `body` runs on it too.
  //
  // Throws:
  // - POSIXError with the errno of a failed open (ENOENT when the folder is
  //   missing, ELOOP when the lock file is a symbolic link, EACCES, ...) or of
  //   any other lock failure;
  // - CancellationError when `stop` is requested while waiting, or by the time
  //   the lock is obtained; the body then does not run;
  // - whatever `body` throws, unchanged.
  // The descriptor is closed on every path after a successful open.
  template <typename Body>
  std::invoke_result_t<Body&> withLock(Body&& body, std::stop_token stop) const {
    const Held held = acquire(stop);
    return body();
  }

 private:
  // An open descriptor on the lock file with the lock taken; closing it on
  // destruction releases the lock.
  class Held {
   public:
    explicit Held(int fd) noexcept : fd_(fd) {}
    Held(Held&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    int fd_;  // -1 once moved from
  };

  // Opens, locks (waiting as documented above) and checks `stop` once the
  // lock is held.
  Held acquire(const std::stop_token& stop) const;

  std::filesystem::path url_;
  Clock* clock_;  // never null
};

}  // namespace vantrel
