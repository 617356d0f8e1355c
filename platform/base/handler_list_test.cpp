/*
 * Checks both sides of removal: from another thread it waits for the running handler, and from
 * inside a handler it returns at once.
 */
#include "platform/base/handler_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace vantrel {
namespace {

TEST(HandlerListTest, RemovingWaitsForTheRunningHandlerAndItNeverRunsAgain) {
  HandlerList handlers;
  std::latch started(1);
  std::latch release(1);
  std::atomic<bool> running = false;
  std::atomic<int> calls = 0;
  const std::uint64_t key = handlers.add([&] {
    running = true;
    ++calls;
    started.count_down();
    release.wait();
    running = false;
  });
  std::jthread notifier([&] { handlers.notify(); });
  // From here the handler is surely inside its call, so remove() cannot win the race and leave
  // calls at 0.
  started.wait();
  std::jthread remover([&] {
    handlers.remove(key);
    EXPECT_FALSE(running);  // never seen while the handler is still inside
  });
  release.count_down();
  remover.join();
  notifier.join();
  handlers.notify();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(handlers.empty());
}

TEST(HandlerListTest, AHandlerRemovesItselfAndALaterOneWithoutWaitingForItself) {
  HandlerList handlers;
  int first = 0;
  int second = 0;
  std::uint64_t firstKey = 0;
  std::uint64_t secondKey = 0;
  // Captured by reference, because add() returns the key only after the handler has been built.
  firstKey = handlers.add([&] {
    ++first;
    handlers.remove(firstKey);
    handlers.remove(secondKey);
  });
  secondKey = handlers.add([&] { ++second; });
  handlers.notify();
  handlers.notify();
  EXPECT_EQ(first, 1);
  // The second handler was in the notification's snapshot, yet its removal still kept it from
  // running.
  EXPECT_EQ(second, 0);
}

}  // namespace
}  // namespace vantrel
