/*
 * Checks that a cancellation handler runs once whichever of setting and cancelling comes first,
 * also when two threads race, and that the unit counts are plain stored values.
 */
#include "platform/fileprovider/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vantrel::fp {
namespace {

TEST(Progress, TheHandlerRunsOnceWhetherSetBeforeOrAfterTheCancellation) {
  Progress before(1);
  int calls = 0;
  before.setCancellationHandler([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  before.cancel();
  // Returns early on the cancelled flag, so the count below stays at 1.
  before.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(before.isCancelled());

  Progress after(1);
  after.cancel();
  int late = 0;
  after.setCancellationHandler([&] { ++late; });  // runs at once, here
  EXPECT_EQ(late, 1);

  Progress replaced(1);
  int first = 0;
  int second = 0;
  replaced.setCancellationHandler([&] { ++first; });
  replaced.setCancellationHandler([&] { ++second; });
  replaced.cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(Progress, ARacingCancellationRunsTheHandlerExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    auto progress = std::make_shared<Progress>(1'000'000);
    std::atomic<int> calls = 0;
    // May cancel before or after the handler is set below; either way exactly one of the two calls
    // runs it.
    std::jthread canceller([&] { progress->cancel(); });
    progress->setCancellationHandler([&] { ++calls; });
    // The handler may run on the canceller's thread, so the count is final only once that thread
    // has ended.
    canceller.join();
    ASSERT_EQ(calls.load(), 1) << "round " << round;
  }
}

TEST(Progress, UnitCountsAreWhatWasLastSet) {
  Progress progress(1);
  progress.setTotalUnitCount(1000);
  progress.setCompletedUnitCount(999);
  EXPECT_EQ(progress.totalUnitCount(), 1000);
  EXPECT_EQ(progress.completedUnitCount(), 999);
  progress.cancel();  // cancelling leaves the counts as they are
  EXPECT_EQ(progress.completedUnitCount(), 999);
}

}  // namespace
}  // namespace vantrel::fp
