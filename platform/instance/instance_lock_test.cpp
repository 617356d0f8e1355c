/*
 * Exercises the lock against a second process, against a second open in the same process and
 * against a live socket server. The socket path lies in the fixture's runtime directory, and the
 * lock file is derived from it. Timing tests delay one side by 300 ms on a thread and give the
 * other a far longer patience, which is an upper bound and not a wait.
 */
#include "platform/instance/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/instance/runtime_directory_test_support.h"
#include "platform/instance/threaded_instance_server_test_support.h"

namespace vantrel::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstanceLockTest : public ::testing::Test {
 protected:
  // Hands a reopen request to whoever listens at `socket`.
  static std::function<Delivery()> reopenAt(const fs::path& socket) {
    // Captures the path by value, since the returned function may outlive the reference passed in.
    return [socket] { return sendToRunningInstance(socket, Reopen{}, 5s); };
  }

  ScopedRuntimeDirectory runtime;
  const fs::path socket = socketPath("app");
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheLockGoesWithAKilledProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const std::optional<InstanceLock> lock = InstanceLock::tryAcquire(lockPathOf(socket));
    const char got = lock ? '1' : '0';
    if (::write(ready[1], &got, 1) != 1) ::_exit(1);  // the parent then reads nothing and fails
    // The child must stay alive without returning into the test framework; the kill below ends it.
    for (;;) ::pause();
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(got, '1');
  EXPECT_FALSE(InstanceLock::tryAcquire(lockPathOf(socket))) << "another process holds it";

  ::kill(holder, SIGKILL);
  // Waiting for the child's end comes first, because its descriptors, and the lock with them, are
  // gone by then.
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  std::optional<InstanceLock> lock = InstanceLock::tryAcquire(lockPathOf(socket));
  ASSERT_TRUE(lock) << "a killed holder leaves the lock free";
  // flock conflicts between two separate opens of one file, even inside a single process.
  EXPECT_FALSE(InstanceLock::tryAcquire(lockPathOf(socket))) << "held within this process too";
  lock.reset();
  EXPECT_TRUE(InstanceLock::tryAcquire(lockPathOf(socket)));
  EXPECT_EQ(fs::status(lockPathOf(socket)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(InstanceLockTest, ALinkInPlaceOfTheLockFileIsRefused) {
  fs::create_directory(runtime.path() / "elsewhere");
  fs::create_symlink(runtime.path() / "elsewhere" / "lock", lockPathOf(socket));
  EXPECT_THROW(InstanceLock::tryAcquire(lockPathOf(socket)), POSIXError);
  // The refused open must not have created the link's target either.
  EXPECT_FALSE(fs::exists(runtime.path() / "elsewhere" / "lock"));
}

TEST_F(InstanceLockTest, TheFirstStartHoldsTheLockAndTheNextWaitsUntilItListens) {
  std::optional<InstanceLock> first = claimOrHandOver(socket, reopenAt(socket), 10s);
  ASSERT_TRUE(first);

  std::atomic<int> reopened = 0;
  std::optional<ThreadedInstanceServer> server;
  std::jthread listening([&] {
    std::this_thread::sleep_for(300ms);  // the first start is still starting
    server.emplace(socket, RequestHandlers{.open = {}, .setClipboardText = {}, .reopen = [&] { ++reopened; }});
  });
  EXPECT_FALSE(claimOrHandOver(socket, reopenAt(socket), 30s)) << "handed over, not a second instance";
  // Joining first ensures that emplace has finished before this thread touches `server`.
  listening.join();
  server.reset();  // joins the server's thread, which ran the handler
  EXPECT_EQ(reopened, 1);
}

TEST_F(InstanceLockTest, TheNextStartTakesOverFromAHolderThatEndsAndGivesUpOnOneThatNeverListens) {
  std::optional<InstanceLock> first = InstanceLock::tryAcquire(lockPathOf(socket));
  ASSERT_TRUE(first);
  try {
    // The lock is held and nobody listens, so each round fails, with 50 ms pauses, until a round
    // ends at or after 200 ms.
    claimOrHandOver(socket, reopenAt(socket), 200ms);
    ADD_FAILURE() << "no error";
  } catch (const POSIXError& error) {
    EXPECT_EQ(error.errnoValue(), ETIMEDOUT);
  }

  std::jthread ending([&] {
    std::this_thread::sleep_for(300ms);
    first.reset();
  });
  EXPECT_TRUE(claimOrHandOver(socket, reopenAt(socket), 30s)) << "the lock was free again";
}

}  // namespace
}  // namespace vantrel::instance
