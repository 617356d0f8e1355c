#include "platform/log/sink.h"

#include <syslog.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <systemd/sd-journal.h>

namespace vantrel::log {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

int priorityOf(Level level) {
  switch (level) {
    case Level::debug: return LOG_DEBUG;
    case Level::info: return LOG_INFO;
    case Level::notice: return LOG_NOTICE;
    case Level::error: return LOG_ERR;
    case Level::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

// The journal when its socket answers, else stderr.
class DefaultSink final : public Sink {
 public:
  void write(const Entry& entry) noexcept override {
    if (toJournal(entry)) return;
    toStderr(entry);
  }

 private:
  // sd_journal_send reports success when no journal runs at all (the entry is
  // silently dropped), so the journal's socket is looked for first.
  static bool toJournal(const Entry& entry) noexcept {
    if (::access(kJournalSocket, W_OK) != 0) return false;
    return sd_journal_send("MESSAGE=%s", entry.message.c_str(), "PRIORITY=%d",
                           priorityOf(entry.level), "SUBSYSTEM=%s", entry.subsystem.c_str(),
                           "CATEGORY=%s", entry.category.c_str(), nullptr) >= 0;
  }

  void toStderr(const Entry& entry) noexcept {
    try {
      const std::string line = entry.subsystem + " " + entry.category + " " +
                               levelName(entry.level) + ": " + entry.message + "\n";
      // One write per line, serialised, so that lines of concurrent threads
      // never interleave.
      std::lock_guard lock(stderrMutex_);
      std::size_t written = 0;
      while (written < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
      }
    } catch (...) {
      // Out of memory: drop the line.
    }
  }

  std::mutex stderrMutex_;
};

struct Installed {
  std::mutex mutex;
  std::shared_ptr<Sink> defaultSink = std::make_shared<DefaultSink>();
  std::shared_ptr<Sink> sink;  // null: the default
};

Installed& installed() {
  // Never destroyed: threads may still log while the process exits.
  static auto* const state = new Installed;
  return *state;
}

}  // namespace

std::shared_ptr<Sink> installSink(std::shared_ptr<Sink> sink) {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  std::swap(state.sink, sink);
  return sink;
}

std::shared_ptr<Sink> currentSink() {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  return state.sink ? state.sink : state.defaultSink;
}

}  // namespace vantrel::log
