// LogCapture: collects every log entry of the process while it exists.
//
// For tests: while a capture is alive, entries go to it instead of the journal
// or stderr. Captures may nest; destroying one puts back the sink that was in
// place when it was made (destroy them in reverse order). Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/log/entry.h"
#include "platform/log/sink.h"

namespace vantrel::log {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every entry written since construction, in the order written.
  std::vector<Entry> entries() const;

 private:
  class Collector;
  std::shared_ptr<Collector> collector_;
  std::shared_ptr<Sink> previous_;  // restored on destruction
};

}  // namespace vantrel::log
