// A crash travels from a dying process to the destination: a child started
// the way the programs start crash reporting and killed by SIGSEGV leaves a
// record in the spool folder; the next start sends it, scrubbed, to a
// loopback https destination and deletes it only after a 2xx.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "VantrelFileProvider/crash_report_uploader.h"
#include "VantrelFileProvider/crash_reporting.h"
#include "platform/crashreport/spooling_crash_reporter.h"
#include "testing/loopback/loopback_server.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

bundle::Bundle programBundle(const std::string& destination) {
  return bundle::Bundle("/opt/Vantrel.app", {{"VantrelCrashReportURL", destination},
                                             {"VantrelMode", "staging"},
                                             {"CFBundleIdentifier", "com.vantrel.sync"},
                                             {"CFBundleShortVersionString", "1.4.2"},
                                             {"CFBundleVersion", "812"}});
}

class CrashReportRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = fs::temp_directory_path() / ("vantrel-crash-" + std::to_string(::getpid()));
    fs::remove_all(state_);
    fs::create_directories(state_);
  }
  void TearDown() override { fs::remove_all(state_); }

  fs::path spool() const { return state_ / "vantrel" / "crash-reports"; }

  std::vector<fs::path> spooled(const std::string& extension) const {
    std::vector<fs::path> files;
    if (!fs::exists(spool())) return files;
    for (const auto& entry : fs::directory_iterator(spool())) {
      if (entry.path().extension() == extension) files.push_back(entry.path());
    }
    return files;
  }

  // A child that starts crash reporting as a program does, with the user's
  // state folder in the test's folder, and then writes to an unmapped page.
  void crashAChild() {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("XDG_STATE_HOME", state_.c_str(), 1);
      const bool started =
          startCrashReportingOnce([] { return programBundle("https://reports.invalid/store"); }, processCrashReporter());
      if (!started) ::_exit(3);
      // Not null, so no sanitizer stops the child before the fault itself.
      volatile std::uintptr_t nowhere = 16;
      *reinterpret_cast<volatile int*>(nowhere) = 1;
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A sanitizer's handler, chained after ours, may end the child with an
    // exit status instead of the signal.
    ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
                (WIFEXITED(status) && WEXITSTATUS(status) != 3 && WEXITSTATUS(status) != 4 &&
                 WEXITSTATUS(status) != 0))
        << "child status " << status;
  }

  fs::path state_;
};

std::string thisProgramsName() { return fs::read_symlink("/proc/self/exe").filename().string(); }

TEST_F(CrashReportRoundTrip, ACrashedChildsRecordIsSentScrubbedByTheNextStartAndDeletedAfterA2xx) {
  crashAChild();
  ASSERT_EQ(spooled(".crash").size(), 1u);
  EXPECT_TRUE(spooled(".partial").empty());
  struct stat folder {};
  ASSERT_EQ(::stat(spool().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  const loopback::TestCertificates certificates;
  loopback::LoopbackServer destination(certificates);
  http::CurlSession::Options sessionOptions;
  sessionOptions.extraCertificateAuthorities = certificates.authorityFile();
  const auto uploader =
      std::make_shared<HttpsEventUploader>(std::make_shared<const http::CurlSession>(sessionOptions));
  const bundle::Bundle bundle = programBundle(destination.url() + "/reports");

  {  // The destination refuses: the record stays for the next start.
    destination.enqueue(loopback::ScriptedReply::json(503, "{}"));
    crashreport::SpoolingCrashReporter refused(spool(), uploader);
    ASSERT_TRUE(startCrashReporting(bundle, refused));
    ASSERT_TRUE(refused.flush(60s));
    EXPECT_EQ(destination.requests().size(), 1u);
    EXPECT_EQ(spooled(".crash").size(), 1u);
  }

  destination.enqueue(loopback::ScriptedReply::json(202, "{}"));
  crashreport::SpoolingCrashReporter reporter(spool(), uploader);
  ASSERT_TRUE(startCrashReporting(bundle, reporter));
  ASSERT_TRUE(reporter.flush(60s));
  EXPECT_TRUE(spooled(".crash").empty());

  const auto requests = destination.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path(), "/reports");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  const Json event = Json::parse(requests[1].body);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "com.vantrel.sync@1.4.2+812");
  EXPECT_EQ(event["environment"], "staging");
  EXPECT_EQ(event["distribution"], "812");
  EXPECT_FALSE(event.contains("contexts"));
  const Json& exception = event["exceptions"].at(0);
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["value"], "Unexpected Vantrel macOS error");
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"], std::to_string(SIGSEGV));
  EXPECT_FALSE(exception["mechanism"].contains("data"));
  EXPECT_FALSE(event["threads"].at(0).contains("name"));

  // The frames lead into this program and name files by their last component only.
  bool intoThisProgram = false;
  for (const Json& frame : exception["stacktrace"]["frames"]) {
    const std::string package = frame.value("package", "");
    EXPECT_EQ(package.find('/'), std::string::npos) << package;
    intoThisProgram = intoThisProgram || package == thisProgramsName();
  }
  EXPECT_TRUE(intoThisProgram) << exception["stacktrace"].dump();
  ASSERT_FALSE(event["debugImages"].empty());
  for (const Json& image : event["debugImages"]) {
    EXPECT_EQ(image["codeFile"].get<std::string>().find('/'), std::string::npos) << image;
  }

  // A failed domain start goes the same way, scrubbed before it is spooled.
  destination.enqueue(loopback::ScriptedReply::json(200, "{}"));
  ASSERT_TRUE(reportFinderStartupFailure(true, true, reporter));
  ASSERT_TRUE(reporter.flush(60s));
  ASSERT_EQ(destination.requests().size(), 3u);
  const Json startup = Json::parse(destination.requests()[2].body);
  EXPECT_EQ(startup["exceptions"].at(0)["type"], "Vantrel.FinderStartup");
  EXPECT_EQ(startup["exceptions"].at(0)["value"], "Unexpected Vantrel macOS error");
  EXPECT_FALSE(startup.contains("error"));
  EXPECT_TRUE(spooled(".event").empty());
}

TEST_F(CrashReportRoundTrip, AnUnreachableDestinationKeepsEveryReport) {
  crashAChild();
  // A destination that does not answer: nothing is lost.
  const auto uploader = std::make_shared<HttpsEventUploader>(std::make_shared<const http::CurlSession>());
  crashreport::SpoolingCrashReporter reporter(spool(), uploader);
  ASSERT_TRUE(startCrashReporting(programBundle("https://127.0.0.1:9/reports"), reporter));
  reporter.captureError("Vantrel.FinderStartup", 1);
  ASSERT_TRUE(reporter.flush(60s));
  EXPECT_EQ(spooled(".crash").size(), 1u);
  ASSERT_EQ(spooled(".event").size(), 1u);
  std::ifstream file(spooled(".event").front());
  std::stringstream contents;
  contents << file.rdbuf();
  EXPECT_FALSE(Json::parse(contents.str()).contains("error")) << "only scrubbed events reach the disk";
}

}  // namespace
}  // namespace vantrel
