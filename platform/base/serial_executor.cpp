#include "platform/base/serial_executor.h"

#include <pthread.h>

#include <utility>

namespace vantrel {

SerialExecutor::SerialExecutor(std::string name) {
  tasks_.spawn([this, name = std::move(name)](std::stop_token stop) { runJobs(name, stop); });
}

SerialExecutor::~SerialExecutor() { shutdown(); }

void SerialExecutor::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return;  // `job` is destroyed unrun, outside the lock
    queue_.push_back(std::move(job));
  }
  posted_.notify_one();
}

bool SerialExecutor::isCurrent() const { return thread_.load() == std::this_thread::get_id(); }

void SerialExecutor::shutdown() {
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
  }
  tasks_.cancelAll();
  if (!isCurrent()) tasks_.waitAll();
}

void SerialExecutor::runJobs(const std::string& name, std::stop_token stop) {
  thread_ = std::this_thread::get_id();
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    // After a stop the queue still drains; the loop ends when it is empty.
    posted_.wait(lock, stop, [this] { return !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job captured is released before the next one runs
    lock.lock();
  }
}

}  // namespace vantrel
