// FakePathMonitor: the PathMonitor of tests. It records how it was started
// and cancelled and delivers the paths the test scripts, on the test's own
// thread (where the real monitor uses a thread of its own). Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/network/path_monitor.h"

namespace vantrel::network {

class FakePathMonitor final : public PathMonitor {
 public:
  static Path satisfied(std::string link = "eth0") { return {PathStatus::satisfied, {std::move(link)}, true, false}; }
  static Path unsatisfied() { return {}; }

  void start(std::string_view queueLabel, Handler handler) override {
    std::lock_guard lock(mutex_);
    if (used_) return;
    used_ = true;
    started_ = true;
    queueLabel_ = queueLabel;
    handler_ = std::move(handler);
  }

  void cancel() override {
    std::lock_guard lock(mutex_);
    used_ = true;
    cancelled_ = true;
    handler_ = nullptr;
  }

  // Calls the handler with `path` when the monitor is started and not
  // cancelled; returns whether it did.
  bool deliver(const Path& path) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (!handler) return false;
    handler(path);
    return true;
  }

  bool isStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  bool isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  // The label given to start(); empty before it.
  std::string queueLabel() const {
    std::lock_guard lock(mutex_);
    return queueLabel_;
  }

 private:
  mutable std::mutex mutex_;
  bool used_ = false;
  bool started_ = false;
  bool cancelled_ = false;
  std::string queueLabel_;
  Handler handler_;  // null unless started and not cancelled
};

}  // namespace vantrel::network
