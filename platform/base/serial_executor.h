// SerialExecutor: an Executor with one thread of its own that runs the posted
// jobs in FIFO order. A program's main executor is one SerialExecutor; so is
// each serial queue a component asks for by name.
//
// It owns its thread: shutdown() (and the destructor) stop taking jobs, run
// the jobs already queued, and join the thread, so no job runs after the
// executor is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/executor.h"
#include "platform/base/task_set.h"

namespace vantrel {

class SerialExecutor final : public Executor {
 public:
  // Starts the thread, named `name` (its first 15 bytes, the system's limit)
  // for debuggers and crash reports. Throws std::system_error when no thread
  // can be made.
  explicit SerialExecutor(std::string name);
  // shutdown(). Must not run in a job of this executor.
  ~SerialExecutor() override;

  // Executor.
  void post(Job job) override;
  bool isCurrent() const override;

  // Stops taking jobs (later posts are dropped), lets the jobs already
  // queued run, and waits for the thread to end. From a job of this
  // executor it cannot wait for itself: it stops taking jobs and returns,
  // and the queue still drains after that job. Later calls only wait.
  void shutdown();

 private:
  void runJobs(const std::string& name, std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any posted_;  // notified when a job is queued
  std::deque<Job> queue_;               // oldest first
  bool accepting_ = true;               // false once shutdown() began
  std::atomic<std::thread::id> thread_; // the thread that runs the jobs
  TaskSet tasks_;                       // the one job loop; last, so it ends first
};

}  // namespace vantrel
