#include "sync/index/finder_enumeration_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/concurrency_test_support.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Waits until every piece of work of `tasks` has left the set.
bool becomesEmpty(const FinderEnumerationTasks& tasks) {
  return testing::eventually([&] { return tasks.runningCount() == 0; });
}

// Work that blocks until its stop is requested, then reports that it saw it.
FinderEnumerationTasks::Work untilStopped(std::promise<void>& started, std::promise<void>& stopped) {
  return [&started, &stopped](std::stop_token stop) {
    started.set_value();
    testing::blockUntilStopped(stop);
    stopped.set_value();
  };
}

TEST(FinderEnumerationTasks, StartAfterInvalidateRunsOnlyTheCallbackOnTheCallingThread) {
  FinderEnumerationTasks tasks;
  tasks.invalidate();

  int calls = 0;
  std::optional<std::thread::id> callbackThread;
  auto captured = std::make_shared<int>(0);
  tasks.start(
      [&] {
        ++calls;
        callbackThread = std::this_thread::get_id();
      },
      [captured](std::stop_token) { ++*captured; });

  EXPECT_EQ(calls, 1);
  EXPECT_EQ(callbackThread, std::this_thread::get_id());
  // The work was dropped, not parked: nothing holds its captures any more.
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_EQ(*captured, 0);
  EXPECT_EQ(tasks.runningCount(), 0u);
}

TEST(FinderEnumerationTasks, InvalidateStopsEveryRunningPieceAndRefusesLaterWork) {
  FinderEnumerationTasks tasks;
  std::vector<std::promise<void>> started(3);
  std::vector<std::promise<void>> stopped(3);
  for (int i = 0; i < 3; ++i) tasks.start([] { ADD_FAILURE() << "not invalidated yet"; }, untilStopped(started[i], stopped[i]));
  for (auto& promise : started) promise.get_future().wait();
  EXPECT_EQ(tasks.runningCount(), 3u);

  tasks.invalidate();
  EXPECT_EQ(tasks.runningCount(), 0u);
  for (auto& promise : stopped) promise.get_future().wait();

  tasks.invalidate();  // a second invalidation finds nothing and changes nothing
  int refused = 0;
  tasks.start([&] { ++refused; }, [](std::stop_token) { ADD_FAILURE() << "work started after invalidation"; });
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(tasks.runningCount(), 0u);
}

TEST(FinderEnumerationTasks, WorkThatEndsAtOnceLeavesTheSet) {
  // A piece that ended before its registration would stay in the set forever.
  FinderEnumerationTasks tasks;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 1000; ++i) tasks.start({}, [&ran](std::stop_token) { ++ran; });
  ASSERT_TRUE(becomesEmpty(tasks));
  EXPECT_EQ(ran.load(), 1000);
}

TEST(FinderEnumerationTasks, WorkThatThrowsStillLeavesTheSet) {
  FinderEnumerationTasks tasks;
  tasks.start({}, [](std::stop_token) { throw std::runtime_error("broken work"); });
  EXPECT_TRUE(becomesEmpty(tasks));
}

TEST(FinderEnumerationTasks, DestroyingTheSetStopsAndJoinsItsWork) {
  std::promise<void> started;
  std::promise<void> stopped;
  auto captured = std::make_shared<int>(0);
  {
    FinderEnumerationTasks tasks;
    auto work = untilStopped(started, stopped);
    tasks.start({}, [work, captured](std::stop_token stop) { work(std::move(stop)); });
    started.get_future().wait();
  }
  // The destructor returned only after the work saw its stop and released
  // what it held: nothing of an unloaded plug-in can still be running.
  EXPECT_EQ(stopped.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(captured.use_count(), 1);
}

}  // namespace
}  // namespace vantrel
