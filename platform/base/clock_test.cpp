/*
 * Runs the real clock's sleep against real time: stopped midway, stopped beforehand, and left to
 * finish.
 */
#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/error.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, SleepEndsWithCancellationWhenStopped) {
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  // An hour is far longer than the 20 ms before the stop, so only the token can end this sleep
  // promptly.
  EXPECT_THROW(Clock::system().sleepFor(1h, source.get_token()), CancellationError);
}

TEST(SystemClock, AlreadyStoppedThrowsAtOnceAndUnstoppedSleepReturns) {
  std::stop_source source;
  source.request_stop();
  EXPECT_THROW(Clock::system().sleepFor(1h, source.get_token()), CancellationError);
  const auto start = Clock::system().now();
  Clock::system().sleepFor(5ms, std::stop_token{});
  EXPECT_GE(Clock::system().now() - start, 5ms);
}

}  // namespace
}  // namespace vantrel
