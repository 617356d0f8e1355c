/*
 * Builds the event that reports one handled error, from the reporter's options and the error's
 * domain and code.
 */
#include "platform/crashreport/crash_reporter.h"

namespace vantrel::crashreport {

Event capturedErrorEvent(const Options& options, const std::string& domain, std::int64_t code) {
  Event event;
  event.eventId = newEventId();
  event.timestamp = std::chrono::system_clock::now();
  event.level = "error";
  event.environment = options.environment;
  event.release = options.releaseName;
  event.distribution = options.distribution;
  event.error = CapturedError{domain, code};
  Mechanism mechanism;
  mechanism.type = "error";
  mechanism.handled = true;
  mechanism.meta = {{"errorDomain", domain}, {"errorCode", std::to_string(code)}};
  // Domain "sync" with code 7 gives the text "sync error 7"; the two nullopt values leave the
  // exception's optional parts unset.
  event.exceptions.push_back(Exception{domain, domain + " error " + std::to_string(code), mechanism, std::nullopt,
                                       std::nullopt});
  return event;
}

}  // namespace vantrel::crashreport
