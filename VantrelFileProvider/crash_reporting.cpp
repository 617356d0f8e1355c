/*
 * Decides from the program's bundle whether crash reports are sent at all, starts a reporter with
 * the resulting options, and strips events of user data. Reading the options comes first: a
 * missing or unusable key means no options and a reporter that is never started. The options carry
 * the scrubbing function as a hook, so events pass through it on their way out. A failed Finder
 * startup is captured by the same reporter, but only once reporting has started.
 */
#include "VantrelFileProvider/crash_reporting.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "VantrelFileProvider/crash_report_uploader.h"
#include "platform/base/url.h"
#include "platform/bundle/container.h"
#include "platform/crashreport/spooling_crash_reporter.h"

namespace vantrel {

namespace {

using crashreport::Event;
using crashreport::Stacktrace;

constexpr std::string_view kScrubbedExceptionText = "Unexpected Vantrel macOS error";

// The key's value when it is present and a string.
std::optional<std::string> stringKey(const bundle::Bundle& bundle, std::string_view key) {
  const nlohmann::json* value = bundle.object(key);
  // A key of another type counts as missing: a build given as the number 812 does not qualify, the
  // string "812" does.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool isUsableDestination(const std::string& text) {
  const auto url = Url::parse(text);
  return url && url->scheme() == "https" && url->host() && !url->host()->empty() && !url->user() &&
         !url->query() && !url->fragment();
}

// The last component of a path ("/a/b/c.so" gives "c.so"); a path ending in
// "/" keeps nothing after it.
std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void keepLastComponent(std::optional<std::string>& path) {
  if (path) *path = lastComponent(*path);
}

// Cuts paths to file names and drops variables and source lines. Frame fields not touched here
// stay as they are.
void scrub(std::optional<Stacktrace>& stacktrace) {
  if (!stacktrace) return;
  for (crashreport::Frame& frame : stacktrace->frames) {
    keepLastComponent(frame.filename);
    keepLastComponent(frame.package);
    frame.variables.clear();
    frame.contextLine.reset();
    frame.preContext.clear();
    frame.postContext.clear();
  }
}

}  // namespace

// The first check that fails ends the function, so no half-filled options are returned. An empty
// identifier is refused, while the two version strings only have to be present.
std::optional<crashreport::Options> crashReportingOptions(const bundle::Bundle& mainBundle) {
  const auto destination = stringKey(mainBundle, kCrashReportDestinationKey);
  if (!destination || destination->empty() || !isUsableDestination(*destination)) return std::nullopt;
  const auto mode = stringKey(mainBundle, "VantrelMode");
  if (!mode || (*mode != "staging" && *mode != "production")) return std::nullopt;
  const auto identifier = stringKey(mainBundle, "CFBundleIdentifier");
  if (!identifier || identifier->empty()) return std::nullopt;
  const auto shortVersion = stringKey(mainBundle, "CFBundleShortVersionString");
  if (!shortVersion) return std::nullopt;
  const auto build = stringKey(mainBundle, "CFBundleVersion");
  if (!build) return std::nullopt;

  crashreport::Options options;
  options.destination = *destination;
  options.environment = *mode;
  options.releaseName = *identifier + "@" + *shortVersion + "+" + *build;
  options.distribution = *build;
  options.enableAutoSessionTracking = false;
  options.enableAutoBreadcrumbTracking = false;
  options.enableAppHangTracking = false;
  options.enableWatchdogTerminationTracking = false;
  options.beforeSend = scrubCrashEvent;
  return options;
}

bool startCrashReporting(const bundle::Bundle& mainBundle, crashreport::CrashReporter& reporter) {
  auto options = crashReportingOptions(mainBundle);
  if (!options) return false;
  reporter.start(std::move(*options));
  return true;
}

bool startCrashReportingOnce(const std::function<bundle::Bundle()>& mainBundle,
                             crashreport::CrashReporter& reporter) {
  // The first call decides for the whole process: later calls return its result, whatever bundle
  // or reporter they pass, and concurrent ones wait for it.
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [&] {
    // An exception leaving the lambda would keep the flag unset and let the next call try again.
    try {
      started = startCrashReporting(mainBundle(), reporter);
    } catch (...) {
      started = false;  // a bundle that cannot be read does not qualify
    }
  });
  return started;
}

crashreport::CrashReporter& processCrashReporter() {
  // Built on first use and shared from then on. Without a default spool folder the path is empty.
  static crashreport::SpoolingCrashReporter reporter(
      crashreport::SpoolingCrashReporter::defaultSpoolDirectory(bundle::ContainerLocator::processEnvironment)
          .value_or(std::filesystem::path()),
      std::make_shared<HttpsEventUploader>(std::make_shared<const http::CurlSession>()));
  return reporter;
}

// Works on its own copy and returns it. Exception types and the rest of the mechanism are kept, so
// a report still tells what kind of failure occurred.
Event scrubCrashEvent(Event event) {
  event.message.reset();
  event.error.reset();
  event.breadcrumbs.reset();
  event.request.reset();
  event.user.reset();
  event.extra.reset();
  event.tags.reset();
  event.transaction.reset();
  event.serverName.reset();
  event.contexts.clear();
  for (crashreport::Exception& exception : event.exceptions) {
    exception.value = std::string(kScrubbedExceptionText);
    if (exception.mechanism) exception.mechanism->data.clear();
    scrub(exception.stacktrace);
  }
  scrub(event.stacktrace);
  for (crashreport::Thread& thread : event.threads) {
    thread.name.reset();
    scrub(thread.stacktrace);
  }
  // Image paths can contain a user's folder names, so only the file name is kept.
  for (crashreport::DebugImage& image : event.debugImages) keepLastComponent(image.codeFile);
  return event;
}

bool reportFinderStartupFailure(bool startFailed, bool crashReportingStarted, crashreport::CrashReporter& reporter) {
  // Without a started reporter nothing is captured, and false tells the caller so.
  if (!startFailed || !crashReportingStarted) return false;
  reporter.captureError(std::string(kFinderStartupErrorDomain), kFinderStartupErrorCode);
  return true;
}

}  // namespace vantrel
