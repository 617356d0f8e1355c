// The crash reporter of a Linux run: records to a spool folder, sends later.
//
// start() prepares the spool folder, installs the fatal-signal recorder for
// this process (fatal_signal_recorder.h; once per process, the first start
// wins) and starts a sender thread that goes through the spool, oldest first:
// a crash record becomes its event and passes the before-send hook; an event
// spooled by captureError() has passed it already (so nothing unscrubbed of
// it is ever written). Each report is sent with the uploader to the
// destination and deleted after a 2xx reply; any other reply keeps it for a
// later start. When no reply can be had at all (offline) the sender stops
// going through the spool until the next start or capture. Only the newest 32
// reports are kept, so a crash loop without network cannot fill the disk.
// A report that cannot be read or written out (not a crash record, an event
// that is not a JSON object, an event the hook refuses by throwing) is
// deleted unsent, and the round goes on with the next.
//
// The reporter sends nothing but what the spool holds and logs nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/crashreport/crash_reporter.h"
#include "platform/crashreport/crash_spool.h"
#include "platform/crashreport/event_uploader.h"

namespace vantrel::crashreport {

class SpoolingCrashReporter final : public CrashReporter {
 public:
  static constexpr std::size_t kKeptReports = 32;

  using Environment = std::function<std::optional<std::string>(const std::string& name)>;

  // The per-user spool folder: "$XDG_STATE_HOME/vantrel/crash-reports", else
  // "$HOME/.local/state/vantrel/crash-reports"; none when neither variable
  // holds an absolute path.
  static std::optional<std::filesystem::path> defaultSpoolDirectory(const Environment& environment);

  // `uploader` must not be null.
  SpoolingCrashReporter(std::filesystem::path spoolDirectory, std::shared_ptr<EventUploader> uploader);
  // Stops the sender (a transfer in flight is cancelled) and joins it.
  ~SpoolingCrashReporter() override;
  SpoolingCrashReporter(const SpoolingCrashReporter&) = delete;
  SpoolingCrashReporter& operator=(const SpoolingCrashReporter&) = delete;

  // See CrashReporter::start. When the spool folder cannot be prepared the
  // reporter stays off: no handlers, no sender, captures ignored.
  void start(Options options) override;
  // Spools the scrubbed event and wakes the sender; returns without sending.
  void captureError(std::string domain, std::int64_t code) override;

  // Waits until the sender has gone once through everything spooled before
  // the call (sent, or kept after a failure). False when `timeout` passes
  // first or the reporter is not running.
  bool flush(std::chrono::milliseconds timeout);

  // The text sent for a spooled report of `kind` holding `contents`: a crash
  // record's event, with `eventId`, passed through `options.beforeSend`, or a
  // spooled event as stored. None when it is no report to send (see above).
  // Never throws; a crash record's text that is not UTF-8 goes out with
  // U+FFFD in its place.
  static std::optional<std::string> reportBody(CrashSpool::Kind kind, const std::string& contents,
                                               const Options& options, std::string eventId);

 private:
  void send(std::stop_token stop);
  void sendPending(std::stop_token stop);

  CrashSpool spool_;
  std::shared_ptr<EventUploader> uploader_;
  Options options_;  // set once by start(), before the sender exists

  std::mutex mutex_;
  std::condition_variable_any changed_;  // a round was asked for or finished
  bool started_ = false;              // start() was called: never again
  bool running_ = false;              // started with a usable spool
  std::uint64_t roundsAsked_ = 0;     // rounds through the spool asked for
  std::uint64_t roundsFinished_ = 0;  // rounds asked for before the last round began, all done
  std::jthread sender_;
};

}  // namespace vantrel::crashreport
