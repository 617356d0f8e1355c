// When crash reporting starts and with what, how events are scrubbed before
// they leave, and when a failed domain start is reported.
#include "VantrelFileProvider/crash_reporting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crashreport/recording_crash_reporter.h"

namespace vantrel {
namespace {

using crashreport::Event;
using crashreport::RecordingCrashReporter;
using Json = nlohmann::json;

// The baseline that qualifies: every condition of the start holds, so a refusal in a test comes
// from the change that test made. Its values give the release "com.vantrel.sync.FileProvider" +
// "@" + "1.4.2" + "+" + "812".
Json::object_t qualifyingKeys() {
  return {{"VantrelCrashReportURL", "https://reports.example/api/7/store"},
          {"VantrelMode", "staging"},
          {"CFBundleIdentifier", "com.vantrel.sync.FileProvider"},
          {"CFBundleShortVersionString", "1.4.2"},
          {"CFBundleVersion", "812"}};
}

bundle::Bundle bundleWith(Json::object_t keys) { return bundle::Bundle("/opt/Vantrel.app", std::move(keys)); }

// One change to the qualifying keys and its outcome. release does double duty: a value means the
// start must succeed under exactly that name, none means it must be refused.
struct StartCase {
  const char* name;
  std::function<void(Json::object_t&)> change;
  std::optional<std::string> release;  // none: not started
};

TEST(CrashReportingStart, StartsOnlyForAQualifyingBundle) {
  // Erased keys, wrong types and bad values are separate rows because each can be refused by a
  // different test. The numbers 7 and 1.4 stand where strings are required, and "Staging" shows
  // that the mode is compared case-sensitively.
  const std::vector<StartCase> cases = {
      {"all keys", [](Json::object_t&) {}, "com.vantrel.sync.FileProvider@1.4.2+812"},
      {"no destination key", [](Json::object_t& k) { k.erase("VantrelCrashReportURL"); }, std::nullopt},
      {"empty destination", [](Json::object_t& k) { k["VantrelCrashReportURL"] = ""; }, std::nullopt},
      {"destination not a string", [](Json::object_t& k) { k["VantrelCrashReportURL"] = 7; }, std::nullopt},
      {"plain http destination", [](Json::object_t& k) { k["VantrelCrashReportURL"] = "http://reports.example/x"; },
       std::nullopt},
      {"destination without a host", [](Json::object_t& k) { k["VantrelCrashReportURL"] = "https:///x"; },
       std::nullopt},
      {"destination with a query", [](Json::object_t& k) { k["VantrelCrashReportURL"] = "https://r.example/?k=1"; },
       std::nullopt},
      {"destination with a user", [](Json::object_t& k) { k["VantrelCrashReportURL"] = "https://key@r.example/"; },
       std::nullopt},
      {"mode Staging", [](Json::object_t& k) { k["VantrelMode"] = "Staging"; }, std::nullopt},
      {"mode fixture", [](Json::object_t& k) { k["VantrelMode"] = "fixture"; }, std::nullopt},
      {"no mode", [](Json::object_t& k) { k.erase("VantrelMode"); }, std::nullopt},
      {"mode production", [](Json::object_t& k) { k["VantrelMode"] = "production"; },
       "com.vantrel.sync.FileProvider@1.4.2+812"},
      {"no bundle identifier", [](Json::object_t& k) { k.erase("CFBundleIdentifier"); }, std::nullopt},
      {"no short version", [](Json::object_t& k) { k.erase("CFBundleShortVersionString"); }, std::nullopt},
      {"short version not a string", [](Json::object_t& k) { k["CFBundleShortVersionString"] = 1.4; }, std::nullopt},
      {"no build", [](Json::object_t& k) { k.erase("CFBundleVersion"); }, std::nullopt},
      {"empty versions",
       [](Json::object_t& k) {
         // Present but empty versions qualify, unlike erased ones. Both separators stay in the
         // release, so the identifier is followed by "@", nothing, "+" and nothing, which gives
         // the trailing "@+".
         k["CFBundleShortVersionString"] = "";
         k["CFBundleVersion"] = "";
       },
       "com.vantrel.sync.FileProvider@+"},
  };
  for (const StartCase& c : cases) {
    // Keys and reporter are made anew for each row, so neither a change nor a recorded start
    // carries over into the next one.
    Json::object_t keys = qualifyingKeys();
    c.change(keys);
    RecordingCrashReporter reporter;
    const bool started = startCrashReporting(bundleWith(keys), reporter);
    // A mismatch here does not end the loop, so the remaining rows still run and each failure
    // names its row.
    EXPECT_EQ(started, c.release.has_value()) << c.name;
    EXPECT_EQ(reporter.startCalls(), started ? 1 : 0) << c.name;
    // Both sides are tested because the expectation above may have failed: without a start there
    // are no options to read, and without an expected release there is nothing to compare.
    if (started && c.release) {
      EXPECT_EQ(reporter.options()->releaseName, *c.release) << c.name;
    }
  }
}

TEST(CrashReportingStart, PassesExactlyTheBuildsValuesWithAutomaticCollectionOff) {
  RecordingCrashReporter reporter;
  // This has to be fatal, since the next line dereferences options that a refused start would not
  // have supplied.
  ASSERT_TRUE(startCrashReporting(bundleWith(qualifyingKeys()), reporter));
  const crashreport::Options options = *reporter.options();
  EXPECT_EQ(options.destination, "https://reports.example/api/7/store");
  EXPECT_EQ(options.environment, "staging");
  EXPECT_EQ(options.releaseName, "com.vantrel.sync.FileProvider@1.4.2+812");
  EXPECT_EQ(options.distribution, "812");
  EXPECT_FALSE(options.enableAutoSessionTracking);
  EXPECT_FALSE(options.enableAutoBreadcrumbTracking);
  EXPECT_FALSE(options.enableAppHangTracking);
  EXPECT_FALSE(options.enableWatchdogTerminationTracking);
  ASSERT_TRUE(options.beforeSend);
  Event event;
  event.message = "a message";
  // The hook cannot be compared with a function directly, so it is recognised by its result. The
  // message matters: scrubbing removes it, so a hook that handed the event back unchanged would
  // differ. Both sides get the same event, so its other fields cannot cause a difference.
  EXPECT_EQ(options.beforeSend(event), scrubCrashEvent(event));
}

// --- Scrubbing -----------------------------------------------------------------

crashreport::Stacktrace tracedStack() {
  // Mixes what must survive (function, address, line number) with what must not: the folders of
  // both paths, the variables and the three kinds of source text.
  crashreport::Frame frame;
  frame.function = "WorkspaceSync::materialize";
  frame.filename = "/home/alice/src/vantrel/sync/engine/downloads.cpp";
  frame.package = "/home/alice/.local/lib/libVantrelFileProvider.so";
  frame.instructionAddress = 0x7f00'0000'1234;
  frame.line = 88;
  frame.variables = {{"name", "Tax return 2024.pdf"}};
  frame.contextLine = "  write(path, secret);";
  frame.preContext = {"// before"};
  frame.postContext = {"// after"};
  return {{frame}};
}

// Fills the parts of an event that can carry user text. The name alice is planted in the message,
// breadcrumbs, user, tags, server name, exception text, thread name and file paths, and the
// full-event test searches the JSON for it. A new event field that can hold such text needs a
// value here, or that test will not exercise it.
Event fullEvent() {
  Event event;
  event.eventId = "0123456789abcdef0123456789abcdef";
  event.level = "fatal";
  event.environment = "staging";
  event.release = "com.vantrel.sync@1+2";
  event.distribution = "2";
  event.message = "could not open /home/alice/Secret Plans.txt";
  event.error = crashreport::CapturedError{"NSCocoaErrorDomain", 4};
  event.breadcrumbs = Json::array({{{"message", "opened /home/alice"}}});
  event.request = Json{{"url", "https://api.example/v1/me?token=abc"}};
  event.user = Json{{"email", "alice@example.com"}};
  event.extra = Json{{"workspace", "Payroll"}};
  event.tags = std::map<std::string, std::string>{{"account", "alice"}};
  event.transaction = "fetchContents";
  event.serverName = "alices-laptop";
  event.contexts = {{"os", Json{{"name", "Linux"}}}, {"device", Json{{"model", "X1"}}}};
  // The two maps are treated differently: the first, with the fault address, is the data that
  // scrubbing drops; the second is the meta that it keeps.
  crashreport::Mechanism mechanism{"signal", false, {{"faultAddress", "0x0"}}, {{"signal", "11"}}};
  event.exceptions = {{"SIGSEGV", "Fatal signal at /home/alice/file", mechanism, tracedStack(), 42}};
  // The same stack sits in the exception, the event and the thread, so a scrubber that skips one
  // of the three places leaves a visible difference.
  event.stacktrace = tracedStack();
  event.threads = {{42, "alice's upload", true, true, tracedStack()}};
  event.debugImages = {{"elf", "/home/alice/.local/lib/libVantrelFileProvider.so", 0x7f00'0000'0000, 4096}};
  return event;
}

TEST(CrashEventScrubbing, LeavesNoTextPathOrSourceOfTheUserInAFullEvent) {
  const Event scrubbed = scrubCrashEvent(fullEvent());

  // Built up from an empty event, so each field not set below, such as message, user, tags or
  // contexts, is expected to be back at its default.
  Event expected;
  expected.eventId = "0123456789abcdef0123456789abcdef";
  // fullEvent sets no timestamp, so this takes over the default. The comparison relies on
  // separately made events having the same one.
  expected.timestamp = fullEvent().timestamp;
  expected.level = "fatal";
  expected.environment = "staging";
  expected.release = "com.vantrel.sync@1+2";
  expected.distribution = "2";
  crashreport::Frame frame;
  frame.function = "WorkspaceSync::materialize";
  // Only the part after the last slash remains:
  // "/home/alice/src/vantrel/sync/engine/downloads.cpp" becomes "downloads.cpp".
  frame.filename = "downloads.cpp";
  frame.package = "libVantrelFileProvider.so";
  frame.instructionAddress = 0x7f00'0000'1234;
  frame.line = 88;
  const crashreport::Stacktrace stack{{frame}};
  expected.exceptions = {{"SIGSEGV", "Unexpected Vantrel macOS error",
                          crashreport::Mechanism{"signal", false, {}, {{"signal", "11"}}}, stack, 42}};
  expected.stacktrace = stack;
  expected.threads = {{42, std::nullopt, true, true, stack}};
  expected.debugImages = {{"elf", "libVantrelFileProvider.so", 0x7f00'0000'0000, 4096}};
  EXPECT_EQ(scrubbed, expected);
  // A second net under the equality above: it looks at the serialised form, the text that would be
  // sent, and prints the whole JSON on a failure.
  EXPECT_EQ(crashreport::toJson(scrubbed).dump().find("alice"), std::string::npos) << crashreport::toJson(scrubbed);
}

TEST(CrashEventScrubbing, KeepsMissingPartsMissingAndNeverDropsTheEvent) {
  Event sparse;
  sparse.eventId = "fedcba9876543210fedcba9876543210";
  sparse.level = "error";
  // A frame with an address only: scrubbing must not turn its missing file name and package into
  // empty strings.
  crashreport::Frame bare;
  bare.instructionAddress = 0x10;
  // One exception without text and one with it, because both must end up with the same fixed text.
  sparse.exceptions = {{"Vantrel.FinderStartup", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                       {"SIGBUS", "text", std::nullopt, crashreport::Stacktrace{{bare}}, std::nullopt}};
  sparse.threads = {{7, std::nullopt, false, false, std::nullopt}};
  sparse.debugImages = {{"elf", std::nullopt, std::nullopt, std::nullopt}};
  // A code file without any slash is its own last component, so "libc.so.6" must come through
  // whole.
  crashreport::DebugImage noFolder{"elf", "libc.so.6", 0x1000, std::nullopt};
  sparse.debugImages.push_back(noFolder);

  // Starts as a copy of the input, so any change beyond the two texts below fails the comparison.
  Event expected = sparse;
  // The one missing part that does get filled in: this exception had no text, yet it receives the
  // fixed one.
  expected.exceptions[0].value = "Unexpected Vantrel macOS error";
  expected.exceptions[1].value = "Unexpected Vantrel macOS error";
  EXPECT_EQ(scrubCrashEvent(sparse), expected);
}

// --- The start-up failure report ----------------------------------------------

TEST(FinderStartupReport, SendsOneAnonymousErrorOnlyForAFailedStartWhileReporting) {
  struct Case {
    bool failed;
    bool reporting;
    bool sent;
  };
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    RecordingCrashReporter reporter;
    // The reporter is really started here, because the start is what installs the scrubbing hook
    // that the checks on the sent event depend on.
    if (c.reporting) startCrashReporting(bundleWith(qualifyingKeys()), reporter);
    EXPECT_EQ(reportFinderStartupFailure(c.failed, c.reporting, reporter), c.sent);
    const auto events = reporter.sentEvents();
    // Fatal, because front() below needs an event to exist.
    ASSERT_EQ(events.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    const Event& event = events.front();
    EXPECT_EQ(event.level, "error");
    EXPECT_FALSE(event.error.has_value()) << "scrubbed like every event";
    ASSERT_EQ(event.exceptions.size(), 1u);
    // The captured error's domain arrives as the exception's type. Its code is left only in the
    // mechanism's meta, as the string "1", because scrubbing clears the error field but keeps
    // meta.
    EXPECT_EQ(event.exceptions[0].type, "Vantrel.FinderStartup");
    EXPECT_EQ(event.exceptions[0].value, "Unexpected Vantrel macOS error");
    EXPECT_EQ(event.exceptions[0].mechanism->meta.at("errorCode"), "1");
  }
}

}  // namespace
}  // namespace vantrel
