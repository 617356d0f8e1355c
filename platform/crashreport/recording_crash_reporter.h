// RecordingCrashReporter: the CrashReporter of tests. It records how it was
// started and keeps every captured error as the event that would be sent
// (made as the real reporter makes it and passed through the before-send
// hook). Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crashreport/crash_reporter.h"

namespace vantrel::crashreport {

class RecordingCrashReporter final : public CrashReporter {
 public:
  void start(Options options) override {
    std::lock_guard lock(mutex_);
    ++startCalls_;
    if (!options_) options_ = std::move(options);
  }

  void captureError(std::string domain, std::int64_t code) override {
    std::lock_guard lock(mutex_);
    if (!options_) return;
    Event event = capturedErrorEvent(*options_, domain, code);
    sent_.push_back(options_->beforeSend ? options_->beforeSend(std::move(event)) : std::move(event));
  }

  int startCalls() const {
    std::lock_guard lock(mutex_);
    return startCalls_;
  }
  // The options of the first start; none before it.
  std::optional<Options> options() const {
    std::lock_guard lock(mutex_);
    return options_;
  }
  // The events captured since the start, as they would be sent.
  std::vector<Event> sentEvents() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  int startCalls_ = 0;
  std::optional<Options> options_;
  std::vector<Event> sent_;
};

}  // namespace vantrel::crashreport
