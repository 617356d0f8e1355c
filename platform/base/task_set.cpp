#include "platform/base/task_set.h"

#include "platform/base/thread_start.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace vantrel {

TaskSet::~TaskSet() {
  cancelAll();
  try {
    waitAll();
  } catch (...) {
    std::terminate();  // destroyed by its own work: it cannot wait for itself
  }
}

std::optional<std::stop_source> TaskSet::spawn(Work work) {
  std::vector<std::thread> finished;
  std::stop_source stop;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return std::nullopt;
    finished = std::move(finished_);
    finished_.clear();
    const std::uint64_t key = nextKey_++;
    // The thread is made while the mutex is held, so the end of `run` (which
    // takes the mutex) always finds the entry registered below.
    std::thread thread([this, key, work = std::move(work), token = stop.get_token()]() mutable {
      run(key, std::move(work), std::move(token));
    });
    running_.emplace(key, Running{std::move(thread), stop});
  }
  for (auto& thread : finished) thread.join();
  return stop;
}

void TaskSet::run(std::uint64_t key, Work work, std::stop_token stop) {
  runThreadStartHook();
  work(std::move(stop));
  // What the work captured is released while the piece still counts as
  // running, so that waitAll() also waits for those destructors.
  work = nullptr;
  std::lock_guard lock(mutex_);
  auto entry = running_.extract(key);
  finished_.push_back(std::move(entry.mapped().thread));
  ended_.notify_all();
}

void TaskSet::cancelAll() {
  std::vector<std::stop_source> stops;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (const auto& [key, running] : running_) stops.push_back(running.stop);
  }
  // Stop callbacks run here, never under the mutex.
  for (auto& stop : stops) stop.request_stop();
}

void TaskSet::waitAll() {
  {
    std::unique_lock lock(mutex_);
    if (runsOnOwnThread()) throw std::logic_error("a task set cannot wait for its own work");
    ended_.wait(lock, [this] { return running_.empty(); });
  }
  for (auto& thread : takeFinished()) thread.join();
}

bool TaskSet::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::size_t TaskSet::runningCount() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::vector<std::thread> TaskSet::takeFinished() {
  std::lock_guard lock(mutex_);
  std::vector<std::thread> finished = std::move(finished_);
  finished_.clear();
  return finished;
}

bool TaskSet::runsOnOwnThread() const {
  const auto self = std::this_thread::get_id();
  for (const auto& [key, running] : running_) {
    if (running.thread.get_id() == self) return true;
  }
  return false;
}

}  // namespace vantrel
