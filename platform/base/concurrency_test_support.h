// Helpers for tests of concurrent code: work that blocks until it is
// stopped, and a bounded wait for a condition that other threads bring
// about. The bounds only keep a broken build from hanging; nothing here
// measures time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vantrel::testing {

// Blocks the calling thread until `stop` is requested.
inline void blockUntilStopped(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait(lock, stop, [] { return false; });
}

// Polls `condition` until it holds (true) or 30 s have gone by (false).
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vantrel::testing
