#include "platform/log/capture.h"

namespace vantrel::log {

class LogCapture::Collector final : public Sink {
 public:
  void write(const Entry& entry) noexcept override {
    try {
      std::lock_guard lock(mutex_);
      entries_.push_back(entry);
    } catch (...) {
      // Out of memory: the entry is lost, as it would be in the journal.
    }
  }

  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

LogCapture::LogCapture()
    : collector_(std::make_shared<Collector>()), previous_(installSink(collector_)) {}

LogCapture::~LogCapture() { installSink(previous_); }

std::vector<Entry> LogCapture::entries() const { return collector_->entries(); }

}  // namespace vantrel::log
