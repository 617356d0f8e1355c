// Where log entries go.
//
// By default every entry goes to the systemd journal (fields MESSAGE,
// PRIORITY, SUBSYSTEM, CATEGORY) and, when no journal is reachable, to stderr
// as one line "<subsystem> <category> <level>: <message>". A test may install
// another sink (see LogCapture) in its place.
#pragma once

#include <memory>

#include "platform/log/entry.h"

namespace vantrel::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread, possibly concurrently; must not throw.
  virtual void write(const Entry& entry) noexcept = 0;
};

// Replaces the process-wide sink and returns the one it replaces; null
// restores the default. Thread-safe; an entry being written when the sink is
// replaced still reaches the old one.
std::shared_ptr<Sink> installSink(std::shared_ptr<Sink> sink);

// The sink in use (the default one when none is installed). Thread-safe.
std::shared_ptr<Sink> currentSink();

}  // namespace vantrel::log
