// The sender's rounds through the spool: oldest first, reports that cannot be
// read or written out dropped without stopping the round, and an unreachable
// destination ending the round with nothing lost.
#include "platform/crashreport/spooling_crash_reporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace vantrel::crashreport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers each send with the next scripted outcome: a status, or -1 for "no
// reply" (it throws, as an uploader does offline).
class ScriptedUploader final : public EventUploader {
 public:
  explicit ScriptedUploader(std::vector<int> outcomes) : outcomes_(std::move(outcomes)) {}
  int send(const std::string& destination, const std::string& body, std::stop_token) override {
    std::lock_guard lock(mutex_);
    // Noted before the outcome is looked at, so an attempt that throws still counts in sent().
    sent_.push_back(destination + " " + body);
    // Once the script runs out, further sends get 200: {201, 500} would answer a third send with
    // 200.
    const int outcome = outcomes_.empty() ? 200 : outcomes_.front();
    if (!outcomes_.empty()) outcomes_.erase(outcomes_.begin());
    if (outcome < 0) throw Error("NSURLErrorDomain", -1004, "Could not connect to the server.");
    return outcome;
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> outcomes_;
  std::vector<std::string> sent_;
};

class SpoolingCrashReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    spool_ = fs::temp_directory_path() / ("vantrel-reporter-" + std::to_string(::getpid()));
    fs::remove_all(spool_);
    fs::create_directories(spool_);
    // The names first differ in the digit before the dash, so 1, 2, 3 is the order of the round.
    // The first file is dropped without a send and uses up no scripted outcome.
    std::ofstream(spool_ / "1700000000000000001-7.crash") << "not a crash record";
    std::ofstream(spool_ / "1700000000000000002-7.crash") << "VANTREL-CRASH 1\nrelease r\nsignal 6\n";
    std::ofstream(spool_ / "1700000000000000003-7-1.event") << "{\"level\":\"error\"}";
  }
  // The reporter is a local of the test body, so its sender has been joined before the folder
  // goes.
  void TearDown() override { fs::remove_all(spool_); }

  std::vector<std::string> remaining() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(spool_)) names.push_back(entry.path().filename().string());
    // directory_iterator gives no set order, so the names are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  static Options options() {
    Options options;
    options.destination = "https://reports.example/store";
    options.beforeSend = [](Event event) {
      // The prefix shows in the sent body whether the hook ran.
      event.release = "scrubbed " + event.release;
      return event;
    };
    return options;
  }

  fs::path spool_;
};

TEST_F(SpoolingCrashReporterTest, AnUnreachableDestinationEndsTheRoundAndKeepsTheReports) {
  // The -1 falls to the 2-7 crash record; the throw leaves the loop in sendPending(), so the event
  // after it is not tried.
  const auto uploader = std::make_shared<ScriptedUploader>(std::vector<int>{-1});
  SpoolingCrashReporter reporter(spool_, uploader);
  reporter.start(options());
  // True despite the failed send: start() asks for round 1, and the sender marks it finished
  // however it ended.
  ASSERT_TRUE(reporter.flush(30s));
  EXPECT_EQ(uploader->sent().size(), 1u) << "nothing more is tried once the destination does not answer";
  EXPECT_EQ(remaining(), (std::vector<std::string>{"1700000000000000002-7.crash", "1700000000000000003-7-1.event"}))
      << "only the file that is no crash record is gone";
}

TEST_F(SpoolingCrashReporterTest, SendsOldestFirstThroughTheHookAndDeletesWhatWasAccepted) {
  // The crash record gets 201 and is deleted; the event gets 500, which is a reply and does not
  // throw, and stays.
  const auto uploader = std::make_shared<ScriptedUploader>(std::vector<int>{201, 500});
  SpoolingCrashReporter reporter(spool_, uploader);
  reporter.start(options());
  ASSERT_TRUE(reporter.flush(30s));
  const auto sent = uploader->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("\"release\":\"scrubbed r\""), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("\"type\":\"SIGABRT\""), std::string::npos) << sent[0];
  // The hook is not run again on a stored event; it would have added a release.
  EXPECT_EQ(sent[1], "https://reports.example/store {\"level\":\"error\"}") << "spooled events are sent as stored";
  EXPECT_EQ(remaining(), (std::vector<std::string>{"1700000000000000003-7-1.event"})) << "a 500 keeps its report";
}

TEST_F(SpoolingCrashReporterTest, AReportThatCannotBeReadOrWrittenOutIsRemovedAndTheRoundGoesOn) {
  // Between the good crash record (…2-7) and the good event (…3-7-1), in name order:
  std::ofstream(spool_ / "1700000000000000002-8.crash") << "VANTREL-CRASH 1\nrelease refused\nsignal 11\n";
  // Cut-off JSON does not parse to an object, so reportBody() returns nothing and the file is
  // removed. '.' sorts before '5', which puts 2-9.event ahead of 2-95.crash.
  std::ofstream(spool_ / "1700000000000000002-9.event") << "{\"level\":";
  std::ofstream(spool_ / "1700000000000000002-95.crash") << "VANTREL-CRASH 1\nrelease r\nsignal 11\nthreadname w\xff\n";
  Options refusing = options();
  refusing.beforeSend = [](Event event) {
    // reportBody() catches this and returns nothing, so this record is dropped and the round goes
    // on.
    if (event.release == "refused") throw std::runtime_error("the hook cannot scrub this event");
    return event;
  };
  const auto uploader = std::make_shared<ScriptedUploader>(std::vector<int>{});
  SpoolingCrashReporter reporter(spool_, uploader);
  reporter.start(refusing);
  ASSERT_TRUE(reporter.flush(30s));

  const auto sent = uploader->sent();
  // Of six files, 1-7, 2-8 and 2-9 are dropped; 2-7, 2-95 and 3-7-1 are sent.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find("\"type\":\"SIGABRT\""), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("\"type\":\"SIGSEGV\""), std::string::npos) << sent[1];
  // EF BF BD is U+FFFD in UTF-8, put in place of the lone FF byte.
  EXPECT_NE(sent[1].find("w\xef\xbf\xbd"), std::string::npos) << "a name that is not UTF-8 is sent, its byte replaced";
  EXPECT_EQ(sent[2], "https://reports.example/store {\"level\":\"error\"}");
  EXPECT_EQ(remaining(), std::vector<std::string>{}) << "sent reports and unreadable ones alike are gone";
}

}  // namespace
}  // namespace vantrel::crashreport
