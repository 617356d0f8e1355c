#include "platform/base/serial_executor.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(SerialExecutor, RunsJobsInPostingOrderOnItsOwnThread) {
  SerialExecutor executor("main");
  std::vector<int> order;  // touched only by the executor's jobs
  std::vector<std::thread::id> threads;
  auto post = [&](int n) {
    executor.post([&, n] {
      order.push_back(n);
      threads.push_back(std::this_thread::get_id());
    });
  };
  // Everything is queued before the first job runs, so that the job posting
  // 1000 runs only after 500 to 599 were posted.
  std::promise<void> queued;
  executor.post([&] { queued.get_future().wait(); });
  for (int n = 0; n < 500; ++n) post(n);
  // A job posted from a job goes to the back of the queue.
  executor.post([&] { post(1000); });
  for (int n = 500; n < 600; ++n) post(n);
  queued.set_value();

  executor.postAndWait([] {});  // by now the job that posts 1000 has run
  const std::vector<int> seen = executor.postAndWait([&] { return order; });
  ASSERT_EQ(seen.size(), 601u);
  for (int n = 0; n < 600; ++n) EXPECT_EQ(seen[n], n);
  EXPECT_EQ(seen.back(), 1000);
  EXPECT_EQ(executor.postAndWait([&] { return threads.front(); }), threads.back());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_FALSE(executor.isCurrent());
  EXPECT_TRUE(executor.postAndWait([&] { return executor.isCurrent(); }));
}

TEST(SerialExecutor, PostAndWaitReturnsOrRethrowsAndRunsAtOnceFromAJob) {
  SerialExecutor executor("main");
  EXPECT_EQ(executor.postAndWait([] { return std::string("answer"); }), "answer");
  EXPECT_THROW(executor.postAndWait([]() -> int { throw std::runtime_error("refused"); }),
               std::runtime_error);
  EXPECT_THROW(executor.postAndWait([] { throw CancellationError(); }), CancellationError);
  // From a job of the executor, waiting in the queue would wait for itself.
  EXPECT_EQ(executor.postAndWait([&] { return executor.postAndWait([] { return 7; }) + 1; }), 8);
}

TEST(SerialExecutor, AWaitStoppedBeforeItsJobStartsSkipsTheJob) {
  SerialExecutor executor("main");
  std::promise<void> gate;
  executor.post([&] { gate.get_future().wait(); });  // holds the queue

  std::stop_source stop;
  bool ran = false;
  auto waiter = std::async(std::launch::async, [&] {
    executor.postAndWait([&] { ran = true; }, stop.get_token());
  });
  // The wait may not have reached the queue yet; either way the job must not run.
  stop.request_stop();
  EXPECT_THROW(waiter.get(), CancellationError);
  gate.set_value();
  executor.postAndWait([] {});  // everything queued before has run (or been skipped)
  EXPECT_FALSE(ran);
}

TEST(SerialExecutor, ShutdownRunsTheQueuedJobsThenDropsLaterOnes) {
  auto executor = std::make_unique<SerialExecutor>("main");
  std::promise<void> gate;
  std::vector<int> ran;
  executor->post([&] { gate.get_future().wait(); });
  for (int n = 0; n < 3; ++n) executor->post([&, n] { ran.push_back(n); });

  auto shutdown = std::async(std::launch::async, [&] { executor->shutdown(); });
  gate.set_value();
  shutdown.get();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));

  auto captured = std::make_shared<int>(0);
  executor->post([captured] { ++*captured; });
  EXPECT_EQ(captured.use_count(), 1);  // dropped unrun
  EXPECT_THROW(executor->postAndWait([] { return 1; }), CancellationError);
  executor.reset();
}

}  // namespace
}  // namespace vantrel
