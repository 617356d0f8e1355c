#include "platform/crashreport/spooling_crash_reporter.h"

#include <utility>

#include "platform/base/error.h"
#include "platform/crashreport/crash_record.h"
#include "platform/crashreport/fatal_signal_recorder.h"

namespace vantrel::crashreport {

namespace {

std::optional<std::filesystem::path> absolute(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

Event scrubbed(const Options& options, Event event) {
  return options.beforeSend ? options.beforeSend(std::move(event)) : event;
}

// A record's strings are whatever the crashed process held (a thread's name,
// a mapped file's path) and need not be UTF-8; the report still goes out.
std::string wireText(const Event& event) {
  return toJson(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::filesystem::path> SpoolingCrashReporter::defaultSpoolDirectory(const Environment& environment) {
  if (const auto state = absolute(environment("XDG_STATE_HOME"))) return *state / "vantrel" / "crash-reports";
  if (const auto home = absolute(environment("HOME"))) return *home / ".local" / "state" / "vantrel" / "crash-reports";
  return std::nullopt;
}

SpoolingCrashReporter::SpoolingCrashReporter(std::filesystem::path spoolDirectory,
                                             std::shared_ptr<EventUploader> uploader)
    : spool_(std::move(spoolDirectory)), uploader_(std::move(uploader)) {}

SpoolingCrashReporter::~SpoolingCrashReporter() {
  sender_.request_stop();
  changed_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void SpoolingCrashReporter::start(Options options) {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  try {
    spool_.prepare();
  } catch (...) {
    return;  // no spool (no folder to put it in, or no right to): off for good
  }
  options_ = std::move(options);
  installFatalSignalRecorder(spool_.directory(),
                             RecordHeader{options_.releaseName, options_.environment, options_.distribution});
  running_ = true;
  roundsAsked_ = 1;
  sender_ = std::jthread([this](std::stop_token stop) { send(stop); });
}

void SpoolingCrashReporter::captureError(std::string domain, std::int64_t code) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
  }
  try {
    spool_.addEvent(wireText(scrubbed(options_, capturedErrorEvent(options_, domain, code))));
  } catch (...) {
    return;  // nowhere to keep it; a report is never worth a failure of its own
  }
  {
    std::lock_guard lock(mutex_);
    ++roundsAsked_;
  }
  changed_.notify_all();
}

bool SpoolingCrashReporter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!running_) return false;
  const std::uint64_t target = roundsAsked_;
  return changed_.wait_for(lock, timeout, [&] { return roundsFinished_ >= target; });
}

void SpoolingCrashReporter::send(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    changed_.wait(lock, stop, [&] { return roundsAsked_ > roundsFinished_; });
    if (stop.stop_requested()) return;
    const std::uint64_t asked = roundsAsked_;
    lock.unlock();
    sendPending(stop);
    lock.lock();
    roundsFinished_ = asked;
    changed_.notify_all();
  }
}

void SpoolingCrashReporter::sendPending(std::stop_token stop) {
  try {
    spool_.prune(kKeptReports);
    for (const std::filesystem::path& file : spool_.pending()) {
      if (stop.stop_requested()) return;
      auto claimed = ClaimedReport::claim(file);
      if (!claimed) continue;
      const CrashSpool::Kind kind = CrashSpool::kindOf(file);
      // Made before reading: no random bytes to be had ends the round and keeps the record.
      std::string eventId = kind == CrashSpool::Kind::crash ? newEventId() : std::string();
      const auto body = reportBody(kind, claimed->contents(), options_, std::move(eventId));
      if (!body) {
        claimed->remove();  // never sendable: kept, it would be read again in every round
        continue;
      }
      const int status = uploader_->send(options_.destination, *body, stop);
      if (status >= 200 && status < 300) claimed->remove();
    }
  } catch (...) {
    // Offline, cancelled or the spool is unreadable: the rest waits for the
    // next round.
  }
}

std::optional<std::string> SpoolingCrashReporter::reportBody(CrashSpool::Kind kind, const std::string& contents,
                                                             const Options& options, std::string eventId) {
  try {
    if (kind == CrashSpool::Kind::event) {
      if (!nlohmann::json::parse(contents, nullptr, false).is_object()) return std::nullopt;
      return contents;
    }
    auto event = eventFromRecord(contents, std::move(eventId));
    if (!event) return std::nullopt;
    return wireText(scrubbed(options, std::move(*event)));
  } catch (...) {
    return std::nullopt;  // the hook or the writer refused it
  }
}

}  // namespace vantrel::crashreport
