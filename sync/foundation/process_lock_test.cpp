/*
 * Checks ProcessLock on real files in a fresh temporary folder, with threads, a forked child and
 * separately opened descriptors as rival holders. Where a test has to act in the middle of a wait,
 * it uses a clock that calls a hook before each sleep, so the release or the stop request comes at
 * a known point of the polling loop. The outcome is judged by whether the body ran, whether a new
 * descriptor can take the lock, and whether the count of open descriptors is back where it was.
 */
#include "sync/foundation/process_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/error.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real clock, with a hook called before each sleep (with its 1-based
// number) and a record of the durations asked for.
class HookedClock final : public Clock {
 public:
  explicit HookedClock(std::function<void(int)> hook = {}) : hook_(std::move(hook)) {}

  TimePoint now() const override { return Clock::system().now(); }

  // The sleep is recorded before the hook runs, so sleeps() already includes the one being
  // announced. The hook runs on the waiting thread and delays its sleep. Passing `stop` on lets a
  // request end the real sleep early.
  void sleepFor(Duration duration, std::stop_token stop) override {
    int number;
    {
      // Released before the hook and the sleep, so a hook may call sleeps() without deadlocking
      // and other threads can read the record during a sleep.
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
      number = static_cast<int>(sleeps_.size());
    }
    // Calling an empty std::function would throw, and the hook is optional.
    if (hook_) hook_(number);
    Clock::system().sleepFor(duration, stop);
  }

  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::function<void(int)> hook_;
  mutable std::mutex mutex_;
  std::vector<Duration> sleeps_;
};

// Holds flock(LOCK_EX) on its own open file description, as another party would.
class ForeignHolder {
 public:
  explicit ForeignHolder(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
    // LOCK_NB makes a lock that is already taken an immediate error instead of a hanging test.
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot hold lock");
  }
  ~ForeignHolder() { release(); }
  void release() {
    // Storing -1 lets the destructor run after an explicit release without closing the number
    // again, which might by then belong to another file.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// True when nobody holds the lock on `path` (probing through a new description).
bool isFree(const fs::path& path) {
  // Without O_CREAT, a missing file reports false and the probe does not create it.
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  // flock belongs to the open file description, so this attempt conflicts even with a lock held by
  // this same process. If it succeeds, the close below gives the lock back.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The directory iteration has a descriptor of its own open while counting. It is in every count
// alike, so only differences between two counts mean anything.
std::size_t openDescriptorCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

int posixErrnoOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const POSIXError& e) {
    EXPECT_EQ(e.domain(), kPOSIXErrorDomain);
    EXPECT_TRUE(e.userInfo().empty());
    return e.errnoValue();
  }
  ADD_FAILURE() << "no POSIXError";
  // No failure has errno 0, so the caller's comparison fails as well.
  return 0;
}

class ProcessLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/process_lock_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(ProcessLockTest, ReturnsTheBodysResultAndLeavesTheFileFree) {
  const ProcessLock lock(dir_ / "catalog.lock");
  const int fdsBefore = static_cast<int>(openDescriptorCount());

  // The body probes its own lock file: 42 comes back only if the lock was really held while it
  // ran.
  EXPECT_EQ(lock.withLock([&] { return isFree(lock.url()) ? -1 : 42; }, {}), 42);
  lock.withLock([] {}, {});

  EXPECT_TRUE(fs::is_regular_file(lock.url()));
  EXPECT_TRUE(isFree(lock.url()));
  EXPECT_EQ(static_cast<int>(openDescriptorCount()), fdsBefore);
}

TEST_F(ProcessLockTest, ADifferentLockFileMayBeTakenInsideTheBody) {
  const ProcessLock refresh(dir_ / "catalog-refresh.lock");
  const ProcessLock catalog(dir_ / "catalog.lock");
  const std::string result = refresh.withLock(
      [&] { return catalog.withLock([] { return std::string("rewritten"); }, {}); }, {});
  EXPECT_EQ(result, "rewritten");
}

TEST_F(ProcessLockTest, SecondThreadsBodyStartsOnlyAfterTheFirstEnds) {
  const ProcessLock lock(dir_ / "feed.lock");
  std::atomic<int> step{0};
  std::latch firstInside(1);
  int secondSawStep = -1;

  std::thread first([&] {
    lock.withLock(
        [&] {
          firstInside.count_down();
          std::this_thread::sleep_for(150ms);  // give the second thread time to try
          step = 1;
        },
        {});
  });
  // Without this wait the second lock could be taken first, and `step` would still be 0.
  firstInside.wait();
  HookedClock clock;
  const ProcessLock second(lock.url(), clock);
  second.withLock([&] { secondSawStep = step.load(); }, {});
  first.join();

  EXPECT_EQ(secondSawStep, 1);
  // At least one sleep proves that the second caller found the lock held and did not merely arrive
  // late.
  ASSERT_FALSE(clock.sleeps().empty());
  for (const auto duration : clock.sleeps()) EXPECT_EQ(duration, Clock::Duration(50ms));
}

TEST_F(ProcessLockTest, WaitsForAnotherProcessAsLongAsItHoldsTheLock) {
  const fs::path path = dir_ / "session.lock";
  // `held` carries the child's message that it has the lock; `release` carries the parent's
  // permission to let go.
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child is a copy of the test process, so it leaves through _exit, which skips exit handlers
  // and never returns into the test framework. Codes 2 and 3 tell which pipe step failed.
  if (child == 0) {
    ProcessLock(path).withLock(
        [&] {
          char byte = 'h';
          if (::write(held[1], &byte, 1) != 1) ::_exit(2);
          if (::read(release[0], &byte, 1) != 1) ::_exit(3);  // hold until told
        },
        {});
    ::_exit(0);
  }

  char byte;
  // Blocks until the child is inside its body, so the parent cannot win the lock first.
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  std::atomic<bool> released{false};
  // The parent tells the child to let go only after it has had to wait three times.
  HookedClock clock([&](int sleep) {
    if (sleep == 3) {
      // Set before the byte is sent. The parent's body can run only after the child has read that
      // byte and let go, so it must see true.
      released = true;
      char go = 'r';
      ASSERT_EQ(::write(release[1], &go, 1), 1);
    }
  });
  bool ranAfterRelease = false;
  ProcessLock(path, clock).withLock([&] { ranAfterRelease = released.load(); }, {});

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(ranAfterRelease);
  EXPECT_GE(clock.sleeps().size(), 3u);
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
}

TEST_F(ProcessLockTest, CancelledWhileWaitingThrowsWithoutRunningTheBodyOrLeakingTheDescriptor) {
  const fs::path path = dir_ / "transfer-x.lock";
  ForeignHolder holder(path);
  // Counted after the holder has opened its file, so that descriptor is in both counts.
  const std::size_t fdsBefore = openDescriptorCount();

  std::stop_source stop;
  std::latch waiting(1);
  HookedClock clock([&](int sleep) {
    // Only the first sleep counts down, because a latch must not go below zero and the waiter may
    // poll again before the stop arrives.
    if (sleep == 1) waiting.count_down();
  });
  bool bodyRan = false;
  auto outcome = std::async(std::launch::async, [&] {
    ProcessLock(path, clock).withLock([&] { bodyRan = true; }, stop.get_token());
  });
  waiting.wait();
  stop.request_stop();  // cuts the current sleep short

  // get() waits for the worker to finish and rethrows its exception here, so `bodyRan` can be read
  // afterwards without a race.
  EXPECT_THROW(outcome.get(), CancellationError);
  EXPECT_FALSE(bodyRan);
  EXPECT_EQ(openDescriptorCount(), fdsBefore);
}

TEST_F(ProcessLockTest, AlreadyCancelledTakesAndReleasesTheFreeLockWithoutRunningTheBody) {
  const ProcessLock lock(dir_ / "finder-push.lock");
  const std::size_t fdsBefore = openDescriptorCount();
  std::stop_source stop;
  stop.request_stop();
  bool bodyRan = false;

  // With the lock free, the polling loop never sleeps, so the stop is noticed by the check made
  // after the lock is taken.
  EXPECT_THROW(lock.withLock([&] { bodyRan = true; }, stop.get_token()), CancellationError);
  EXPECT_FALSE(bodyRan);
  EXPECT_TRUE(fs::exists(lock.url()));  // it was opened, hence taken
  EXPECT_TRUE(isFree(lock.url()));
  EXPECT_EQ(openDescriptorCount(), fdsBefore);
}

TEST_F(ProcessLockTest, ABodysErrorComesOutUnchangedAndReleasesTheLock) {
  // A type local to this test: the handler below matches only if the body's exception arrives
  // without being wrapped or converted.
  struct BodyFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  const ProcessLock lock(dir_ / "mutation-x.lock");
  const std::size_t fdsBefore = openDescriptorCount();

  try {
    lock.withLock([]() -> int { throw BodyFailure("boom"); }, {});
    FAIL() << "no error";
  } catch (const BodyFailure& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_TRUE(isFree(lock.url()));
  EXPECT_EQ(openDescriptorCount(), fdsBefore);
  EXPECT_EQ(lock.withLock([] { return 7; }, {}), 7);
}

TEST_F(ProcessLockTest, MissingFolderFailsWithENOENTAndCreatesNothing) {
  const fs::path missing = dir_ / "Locks";
  // O_CREAT makes the file but not its parent folder, so open itself fails.
  EXPECT_EQ(posixErrnoOf([&] { ProcessLock(missing / "a.lock").withLock([] {}, {}); }), ENOENT);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ProcessLockTest, SymbolicLinkInPlaceOfTheLockFileIsRefused) {
  // A link to a missing target: following it would create and lock the target.
  const fs::path target = dir_ / "elsewhere";
  fs::create_symlink(target, dir_ / "dangling.lock");
  bool bodyRan = false;
  EXPECT_EQ(posixErrnoOf([&] {
              ProcessLock(dir_ / "dangling.lock").withLock([&] { bodyRan = true; }, {});
            }),
            ELOOP);
  EXPECT_FALSE(fs::exists(target));

  // A link to an existing file held by someone else fails at once, not by waiting.
  const fs::path held = dir_ / "held";
  // With the target locked, following the link would lead into the polling loop. An empty sleep
  // record therefore shows that open refused the link before any lock attempt.
  ForeignHolder holder(held);
  fs::create_symlink(held, dir_ / "link.lock");
  HookedClock clock;
  EXPECT_EQ(posixErrnoOf([&] {
              ProcessLock(dir_ / "link.lock", clock).withLock([&] { bodyRan = true; }, {});
            }),
            ELOOP);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_FALSE(bodyRan);
}

TEST_F(ProcessLockTest, NewFileIsCreated0600AndAnExistingOneKeepsContentsAndMode) {
  // Fixes the umask so that the result does not depend on the caller's: 0600 with the bits of 022
  // removed is still 0600.
  const mode_t previous = ::umask(022);
  ProcessLock(dir_ / "new.lock").withLock([] {}, {});
  ::umask(previous);
  EXPECT_EQ(fs::status(dir_ / "new.lock").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(dir_ / "new.lock"), 0u);

  const fs::path existing = dir_ / "existing.lock";
  std::ofstream(existing) << "keep me";
  // Mode 0644 differs from the 0600 passed to open, so a reset of the mode would show.
  fs::permissions(existing, fs::perms::owner_read | fs::perms::owner_write |
                                fs::perms::group_read | fs::perms::others_read);
  ProcessLock(existing).withLock([] {}, {});
  EXPECT_EQ(fs::status(existing).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
  std::ifstream in(existing);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, "keep me");
}

}  // namespace
}  // namespace vantrel
