// Logger: writes entries for one (subsystem, category) pair.
//
// Formats take printf-style placeholders whose arguments are passed as text:
//   %{public}s   the argument is written as given;
//   %{private}s  the argument is written as "<private>";
//   %s           private, as dynamic text is by default;
//   %d, %lld ... (any other conversion letter) public unless marked private;
//   %%           a percent sign.
// A placeholder without an argument is written as nothing; extra arguments are
// ignored. Numbers are passed already converted to text.
//
// Private arguments are redacted because entries end up in the journal, which
// every user with journal access can read. Showing them is a debugging switch
// the program itself must turn on (setShowsPrivateData); nothing in the
// environment turns it on.
//
// Loggers are cheap values, safe to share between threads; logging never throws.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log/entry.h"

namespace vantrel::log {

class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const noexcept { return subsystem_; }
  const std::string& category() const noexcept { return category_; }

  using Arguments = std::initializer_list<std::string_view>;

  void log(Level level, std::string_view format, Arguments arguments = {}) const noexcept;
  void debug(std::string_view format, Arguments arguments = {}) const noexcept {
    log(Level::debug, format, arguments);
  }
  void info(std::string_view format, Arguments arguments = {}) const noexcept {
    log(Level::info, format, arguments);
  }
  void notice(std::string_view format, Arguments arguments = {}) const noexcept {
    log(Level::notice, format, arguments);
  }
  void error(std::string_view format, Arguments arguments = {}) const noexcept {
    log(Level::error, format, arguments);
  }
  void fault(std::string_view format, Arguments arguments = {}) const noexcept {
    log(Level::fault, format, arguments);
  }

 private:
  std::string subsystem_;
  std::string category_;
};

// Process-wide: whether private arguments are written in the clear. Off at
// start. For debugging builds and sessions only. Thread-safe.
void setShowsPrivateData(bool shows) noexcept;
bool showsPrivateData() noexcept;

}  // namespace vantrel::log
