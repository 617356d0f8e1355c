// One log entry as the logger hands it to a sink.
#pragma once

#include <string>
#include <vector>

namespace vantrel::log {

// Severity, lowest first. `notice` is the platform's default level.
enum class Level { debug, info, notice, error, fault };

// "debug", "info", "default", "error" or "fault".
const char* levelName(Level level) noexcept;

// One argument of a log format, with the privacy its placeholder gave it.
struct Argument {
  std::string value;  // as passed, never redacted
  bool isPrivate = true;
  friend bool operator==(const Argument&, const Argument&) = default;
};

struct Entry {
  std::string subsystem;
  std::string category;
  Level level = Level::notice;
  std::string format;               // as the caller wrote it
  // In placeholder order, private values in the clear: a sink that writes
  // anywhere outside the process writes `message`, never these.
  std::vector<Argument> arguments;
  // The text that is written out: the format with its placeholders filled,
  // private arguments as "<private>" unless private data is shown, control
  // characters of the arguments escaped (\xHH, \u{HH}): one entry is one
  // line whatever its arguments hold.
  std::string message;
};

}  // namespace vantrel::log
