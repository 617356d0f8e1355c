// The crash spool's reports as the sender reads them: the input's first byte
// chooses the kind (even: a crash record written by the fatal-signal
// handlers, odd: an event spooled by a capture), the rest is the file.
//
// A crash record reads as its event or as none and never throws; the event,
// through the program's scrubber, writes out as a JSON object whatever bytes
// the record held. What the sender makes of the file is exactly that text (or
// nothing to send when the record is none); a spooled event is sent as stored
// when it is a JSON object and is nothing to send otherwise.
#include <string>

#include "VantrelFileProvider/crash_reporting.h"
#include "fuzz/fuzz_support.h"
#include "platform/crashreport/crash_record.h"
#include "platform/crashreport/spooling_crash_reporter.h"

using vantrel::fuzz::require;
using vantrel::crashreport::CrashSpool;
using vantrel::crashreport::SpoolingCrashReporter;
using Json = nlohmann::json;

namespace {

constexpr char kEventId[] = "00112233445566778899aabbccddeeff";

const vantrel::crashreport::Options& options() {
  static const vantrel::crashreport::Options shared = [] {
    vantrel::crashreport::Options options;
    options.destination = "https://reports.example/store";
    options.beforeSend = vantrel::scrubCrashEvent;
    return options;
  }();
  return shared;
}

void checkCrashRecord(const std::string& contents) {
  const auto body = SpoolingCrashReporter::reportBody(CrashSpool::Kind::crash, contents, options(), kEventId);
  auto event = vantrel::crashreport::eventFromRecord(contents, kEventId);
  if (!event) {
    require(!body, "what is no crash record is not sent");
    return;
  }
  require(event->level == "fatal" && event->exceptions.size() == 1 && event->threads.size() == 1,
          "a crash record is one fatal exception on one thread");
  const Json json = toJson(vantrel::scrubCrashEvent(std::move(*event)));
  const std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace);
  require(body && *body == text, "the sender sends the scrubbed event's JSON");
  const Json reread = Json::parse(text, nullptr, false);
  require(reread.is_object() && reread.value("eventId", "") == kEventId, "what is sent reads as a JSON object");
}

void checkEvent(const std::string& contents) {
  const auto body = SpoolingCrashReporter::reportBody(CrashSpool::Kind::event, contents, options(), "");
  const bool object = Json::parse(contents, nullptr, false).is_object();
  require(object ? body && *body == contents : !body, "a spooled event is sent as stored when it is a JSON object");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string contents(vantrel::fuzz::textOf(data + 1, size - 1));
  if (data[0] % 2 == 0) {
    checkCrashRecord(contents);
  } else {
    checkEvent(contents);
  }
  return 0;
}
