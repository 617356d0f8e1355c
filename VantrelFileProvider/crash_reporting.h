// The crash-report start of both programs, and the scrubbing of every event
// before it leaves the machine.
//
// Crash reporting starts at most once per process, and only in a build whose
// information keys name a crash-report destination:
//   "VantrelCrashReportURL"  the destination: an absolute https URL with a
//                            host and no user, query or fragment; each
//                            report is POSTed there as one JSON object
//   "VantrelMode"            exactly "staging" or "production"
//   "CFBundleIdentifier"     a non-empty string
//   "CFBundleShortVersionString", "CFBundleVersion"  strings (may be empty)
// The reporter is then started with the environment (the mode), the release
// "<identifier>@<short version>+<build>", the distribution (the build), its
// four automatic collections off, and scrubCrashEvent as its before-send hook.
//
// Nothing here logs, and the destination is never written anywhere.
//
// The fatal-signal handlers the process reporter installs stay for the life
// of the process: a host must not unload a plug-in that started it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/bundle/bundle.h"
#include "platform/crashreport/crash_event.h"
#include "platform/crashreport/crash_reporter.h"

namespace vantrel {

inline constexpr std::string_view kCrashReportDestinationKey = "VantrelCrashReportURL";

// The error a domain that failed to start reports (the start-up error itself
// is never sent).
inline constexpr std::string_view kFinderStartupErrorDomain = "Vantrel.FinderStartup";
inline constexpr std::int64_t kFinderStartupErrorCode = 1;

// The options `mainBundle` gives the reporter; none when it does not qualify
// (see above; the conditions are checked in that order).
std::optional<crashreport::Options> crashReportingOptions(const bundle::Bundle& mainBundle);

// Starts `reporter` with crashReportingOptions(mainBundle) and returns true;
// returns false, starting nothing, when the bundle does not qualify. Never
// throws. This is the decision itself: programs go through
// startCrashReportingOnce.
bool startCrashReporting(const bundle::Bundle& mainBundle, crashreport::CrashReporter& reporter);

// The process-wide one-time start: the first call runs
// startCrashReporting(mainBundle(), reporter) and keeps its result for the
// life of the process; every call, from any thread, returns that result, and
// later calls use neither argument. Concurrent first calls run it once and all
// wait for it. `reporter` must live as long as the process (the process
// reporter does).
bool startCrashReportingOnce(const std::function<bundle::Bundle()>& mainBundle,
                             crashreport::CrashReporter& reporter);

// The process's own reporter: reports spooled in the user's spool folder
// (SpoolingCrashReporter::defaultSpoolDirectory) and sent over https with
// verified TLS, no redirects. Made on first use; lives until the process
// exits, when it stops its sender.
crashreport::CrashReporter& processCrashReporter();

// The before-send hook. Removes the message, error, breadcrumbs, request,
// user, extra data, tags, transaction and server name and empties the
// contexts; every exception's text becomes "Unexpected Vantrel macOS error"
// and its mechanism loses its data (type and meta stay); in every stack trace
// (of the exceptions, the event and the threads) each frame's file name and
// package keep only their last path component and the frame loses its
// variables and source lines; threads lose their names; debug images keep
// only the last component of their code file. Missing parts stay missing; the
// event is never dropped. Pure.
crashreport::Event scrubCrashEvent(crashreport::Event event);

// The extension's start-up report, run after the one-time start: when the
// domain failed to start and crash reporting started, captures one
// "Vantrel.FinderStartup" error with code 1 and returns true; otherwise sends
// nothing and returns false.
bool reportFinderStartupFailure(bool startFailed, bool crashReportingStarted, crashreport::CrashReporter& reporter);

}  // namespace vantrel
