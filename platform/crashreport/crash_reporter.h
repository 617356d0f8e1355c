// CrashReporter: records crashes and captured errors of this process and
// sends them, each passed through the program's before-send hook, to the
// configured destination.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/crashreport/crash_event.h"

namespace vantrel::crashreport {

struct Options {
  std::string destination;   // where reports go; its form is the reporter's
  std::string environment;   // copied into every event
  std::string releaseName;   // "
  std::string distribution;  // "
  // Automatic collection. None of these is implemented by the spooling
  // reporter (it never collects sessions, breadcrumbs, hangs or watchdog
  // terminations); they are part of the options so that the program states
  // them, and stay on when not stated.
  bool enableAutoSessionTracking = true;
  bool enableAutoBreadcrumbTracking = true;
  bool enableAppHangTracking = true;
  bool enableWatchdogTerminationTracking = true;
  // Runs on every event before it leaves the process, on the reporter's own
  // threads; what it returns is what is sent. Null: events go as made.
  std::function<Event(Event)> beforeSend;
};

class CrashReporter {
 public:
  virtual ~CrashReporter() = default;

  // Starts reporting with `options`. Only the first call of a reporter
  // counts; later ones are ignored. Never throws: a reporter that cannot
  // record (no spool folder) stays silent.
  virtual void start(Options options) = 0;

  // Reports one error object (its domain and code, nothing else) as an event
  // of level "error". Ignored before start(). Never throws and never waits
  // for the network.
  virtual void captureError(std::string domain, std::int64_t code) = 0;
};

// The event a reporter makes for captureError: level "error", the options'
// environment, release and distribution, `error` set, and one exception
// whose type is the domain, whose text names domain and code, and whose
// mechanism ("error", handled) carries them as meta "errorDomain" and
// "errorCode". No stack trace, no message.
Event capturedErrorEvent(const Options& options, const std::string& domain, std::int64_t code);

}  // namespace vantrel::crashreport
