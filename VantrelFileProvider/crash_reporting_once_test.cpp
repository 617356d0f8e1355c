// The one-time start: one decision per process, whoever asks first and
// however many ask at once. (A program of its own: the decision is
// process-wide.)
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "VantrelFileProvider/crash_reporting.h"
#include "platform/crashreport/recording_crash_reporter.h"

namespace vantrel {
namespace {

TEST(CrashReportingOnce, DecidesOncePerProcessUnderConcurrentFirstUse) {
  crashreport::RecordingCrashReporter reporter;
  std::atomic<int> bundleReads = 0;
  const auto qualifyingBundle = [&] {
    ++bundleReads;
    return bundle::Bundle("/opt/Vantrel.app", {{"VantrelCrashReportURL", "https://reports.example/store"},
                                               {"VantrelMode", "staging"},
                                               {"CFBundleIdentifier", "com.vantrel.sync"},
                                               {"CFBundleShortVersionString", "1"},
                                               {"CFBundleVersion", "2"}});
  };

  std::atomic<bool> go = false;
  std::atomic<int> startedAnswers = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (startCrashReportingOnce(qualifyingBundle, reporter)) ++startedAnswers;
    });
  }
  go = true;
  for (std::thread& caller : callers) caller.join();

  EXPECT_EQ(bundleReads, 1);
  EXPECT_EQ(reporter.startCalls(), 1);
  EXPECT_EQ(startedAnswers, 8);

  // Later calls get the stored answer and touch neither argument.
  crashreport::RecordingCrashReporter another;
  const auto declining = [] { return bundle::Bundle("/opt/Other.app", {}); };
  EXPECT_TRUE(startCrashReportingOnce(declining, another));
  EXPECT_EQ(another.startCalls(), 0);
}

}  // namespace
}  // namespace vantrel
