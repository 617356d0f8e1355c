/*
 * Exercises a set of threads through starting, stopping, waiting and destruction. Pieces that
 * block until stopped report through promises, so a test knows when each has begun and whether it
 * saw its stop. Shared pointers captured by the work show, through their use counts, when the set
 * has released it.
 */
#include "platform/base/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/base/concurrency_test_support.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Work that reports its start, blocks until its stop is requested, then
// reports that it saw the stop.
TaskSet::Work untilStopped(std::promise<void>& started, std::promise<void>& stopped) {
  // Holds both promises by reference, so they must outlive the thread that runs this work.
  return [&started, &stopped](std::stop_token stop) {
    started.set_value();
    testing::blockUntilStopped(stop);
    stopped.set_value();
  };
}

bool isReady(std::promise<void>& promise) {
  // Polls without blocking. It takes the promise's only future, so it works once per promise.
  return promise.get_future().wait_for(0s) == std::future_status::ready;
}

TEST(TaskSet, CancelAllStopsEveryPieceAndRefusesLaterWork) {
  TaskSet tasks;
  std::vector<std::promise<void>> started(3);
  std::vector<std::promise<void>> stopped(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tasks.spawn(untilStopped(started[i], stopped[i])));
  for (auto& promise : started) promise.get_future().wait();
  EXPECT_EQ(tasks.runningCount(), 3u);

  tasks.cancelAll();
  EXPECT_TRUE(tasks.isCancelled());
  auto captured = std::make_shared<int>(0);
  EXPECT_FALSE(tasks.spawn([captured](std::stop_token) { ++*captured; }));
  // A count of 1 means only the test's own pointer is left.
  EXPECT_EQ(captured.use_count(), 1);  // dropped, not parked

  tasks.waitAll();
  EXPECT_EQ(tasks.runningCount(), 0u);
  for (auto& promise : stopped) EXPECT_TRUE(isReady(promise));
  EXPECT_EQ(*captured, 0);
}

TEST(TaskSet, APiecesOwnStopSourceStopsOnlyThatPiece) {
  std::promise<void> firstStarted, firstStopped, secondStarted, secondStopped;
  TaskSet tasks;  // destroyed first: it stops the second piece, which uses the promises
  auto first = tasks.spawn(untilStopped(firstStarted, firstStopped));
  ASSERT_TRUE(tasks.spawn(untilStopped(secondStarted, secondStopped)));
  firstStarted.get_future().wait();
  secondStarted.get_future().wait();

  // The returned source shares its stop state with the piece's token, so the request reaches that
  // piece alone.
  first->request_stop();
  firstStopped.get_future().wait();
  EXPECT_FALSE(isReady(secondStopped));
  EXPECT_FALSE(tasks.isCancelled());
  // The destructor stops and joins the second piece.
}

TEST(TaskSet, WaitAllWaitsForEveryPieceIncludingThoseStartedByWork) {
  TaskSet tasks;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 200; ++i) {
    tasks.spawn([&](std::stop_token) {
      ++ran;
      // The inner piece is registered while the outer one still counts as running, so the set
      // cannot look empty between them: 200 outer and 200 inner runs give 400.
      tasks.spawn([&](std::stop_token) { ++ran; });
    });
  }
  tasks.waitAll();
  EXPECT_EQ(ran.load(), 400);
  EXPECT_EQ(tasks.runningCount(), 0u);
  EXPECT_FALSE(tasks.isCancelled());  // waiting asks nothing to stop
  EXPECT_TRUE(tasks.spawn([](std::stop_token) {}));
}

TEST(TaskSet, WaitingFromItsOwnWorkIsRefused) {
  TaskSet tasks;
  std::promise<bool> refused;
  tasks.spawn([&](std::stop_token) {
    // The exception is caught inside the piece, since one escaping a thread would end the process;
    // the promise carries the answer out.
    try {
      tasks.waitAll();
      refused.set_value(false);
    } catch (const std::logic_error&) {
      refused.set_value(true);
    }
  });
  EXPECT_TRUE(refused.get_future().get());
}

TEST(TaskSet, DestructorStopsAndJoinsWorkAndReleasesWhatItHeld) {
  std::promise<void> started, stopped;
  auto captured = std::make_shared<int>(0);
  {
    TaskSet tasks;
    auto work = untilStopped(started, stopped);
    // The lambda owns a copy of the pointer, so the count stays above 1 until the set destroys the
    // work.
    tasks.spawn([work, captured](std::stop_token stop) { work(std::move(stop)); });
    started.get_future().wait();
  }
  // The set's destructor has joined the thread by now, so polling is enough.
  EXPECT_TRUE(isReady(stopped));
  EXPECT_EQ(captured.use_count(), 1);
}

}  // namespace
}  // namespace vantrel
