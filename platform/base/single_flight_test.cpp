/*
 * Checks how concurrent callers share one call, its result, its exception and its cancellation.
 * Callers run on std::async threads while a promise holds the call open, and the tests poll
 * isRunning() and waitingCount() until the callers are known to be in place. Only then is the gate
 * opened or a stop requested, so the outcomes do not depend on thread timing.
 */
#include "platform/base/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

#include "platform/base/concurrency_test_support.h"

namespace vantrel {
namespace {

// A call that counts its runs and ends when the test opens its gate, with
// the value or the exception the test chose.
struct GatedCall {
  std::atomic<int> runs = 0;
  std::promise<void> gate;
  // A promise hands out its future only once, so calls made from this object wait on one shared
  // future.
  std::shared_future<void> opened = gate.get_future().share();

  SingleFlight<std::string>::Call returning(std::string value) {
    return [this, value](std::stop_token) {
      ++runs;
      opened.wait();
      return value;
    };
  }
  SingleFlight<std::string>::Call throwing(std::string message) {
    return [this, message](std::stop_token) -> std::string {
      ++runs;
      opened.wait();
      throw std::runtime_error(message);
    };
  }
};

TEST(SingleFlight, CallersOfOneCallShareItsResult) {
  SingleFlight<std::string> flight;
  GatedCall call;
  auto first = std::async(std::launch::async, [&] { return flight.run(call.returning("first")); });
  // The first call must hold the slot before the second caller arrives, or "second" could become
  // the shared result.
  ASSERT_TRUE(testing::eventually([&] { return flight.isRunning(); }));
  auto second = std::async(std::launch::async, [&] { return flight.run(call.returning("second")); });
  // Opening the gate earlier could let the second caller arrive after the end and start a call of
  // its own, making runs 2.
  ASSERT_TRUE(testing::eventually([&] { return flight.waitingCount() == 2; }));
  call.gate.set_value();

  EXPECT_EQ(first.get(), "first");
  EXPECT_EQ(second.get(), "first");
  EXPECT_EQ(call.runs.load(), 1);
  EXPECT_FALSE(flight.isRunning());

  // The outcome was published with the slot cleared: a later caller starts anew.
  EXPECT_EQ(flight.run([](std::stop_token) { return std::string("later"); }), "later");
}

TEST(SingleFlight, CallersOfOneCallShareItsException) {
  SingleFlight<std::string> flight;
  GatedCall call;
  auto first = std::async(std::launch::async, [&] { return flight.run(call.throwing("offline")); });
  ASSERT_TRUE(testing::eventually([&] { return flight.isRunning(); }));
  auto second = std::async(std::launch::async, [&] { return flight.run(call.returning("unused")); });
  ASSERT_TRUE(testing::eventually([&] { return flight.waitingCount() == 2; }));
  call.gate.set_value();

  // The second caller offered a call that returns normally, yet it receives "offline" because its
  // own call was dropped.
  for (auto* result : {&first, &second}) {
    try {
      result->get();
      ADD_FAILURE() << "the call's exception was not shared";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "offline");
    }
  }
  EXPECT_EQ(call.runs.load(), 1);
}

TEST(SingleFlight, ACancelledCallerStopsWaitingWithoutCancellingTheCall) {
  SingleFlight<void> flight;
  std::promise<void> gate;
  std::atomic<bool> callSawStop = false;
  auto call = [&](std::stop_token stop) {
    // get_future() throws when called twice on one promise, so a second run of this call would
    // surface as an exception in a caller.
    gate.get_future().wait();
    callSawStop = stop.stop_requested();
  };
  auto owner = std::async(std::launch::async, [&] { flight.run(call); });
  std::stop_source joinerStop;
  auto joiner = std::async(std::launch::async, [&] { flight.run(call, joinerStop.get_token()); });
  ASSERT_TRUE(testing::eventually([&] { return flight.waitingCount() == 2; }));

  joinerStop.request_stop();
  EXPECT_THROW(joiner.get(), CancellationError);
  // The gate is still closed, so the call cannot have ended by itself.
  EXPECT_TRUE(flight.isRunning());

  gate.set_value();
  EXPECT_NO_THROW(owner.get());
  EXPECT_FALSE(callSawStop.load());
}

TEST(SingleFlight, CancelStopsTheRunningCallAndRefusesNewOnes) {
  SingleFlight<int> flight;
  std::promise<void> started;
  auto running = std::async(std::launch::async, [&] {
    return flight.run([&](std::stop_token stop) {
      started.set_value();
      testing::blockUntilStopped(stop);
      throw CancellationError();
      // Never reached, but it makes the lambda's return type int, which the call type needs.
      return 0;
    });
  });
  // If cancel() came before the call started, run() would refuse it and the exception below would
  // not show that a running call was stopped.
  started.get_future().wait();

  flight.cancel();
  EXPECT_THROW(running.get(), CancellationError);
  bool ran = false;
  EXPECT_THROW(flight.run([&](std::stop_token) { ran = true; return 1; }), CancellationError);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vantrel
