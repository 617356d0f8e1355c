/*
 * Sends entries through a logger while a LogCapture stands in as the process's sink, then compares
 * what was captured with the expected text, levels and arguments. The last test installs no
 * capture, so its entry takes the default route to stderr. Both the sink and the switch that
 * reveals private data are process-wide, so each test has to leave them as it found them: captures
 * do so on destruction, and writeOne turns the switch off again.
 */
#include "platform/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/log/capture.h"

namespace vantrel::log {
namespace {

using ::testing::ElementsAre;

const Logger kLogger("com.vantrel.test", "unit");

// `privacy` has one flag per placeholder, not per argument: "a=%{public}s b=%{public}s" with the
// single argument "1" still expects two flags.
struct FormatRow {
  std::string format;
  std::vector<std::string> arguments;
  std::string redacted;
  std::string revealed;
  std::vector<bool> privacy;
};

// An initializer list has its length fixed at compile time, hence one call per argument count. A
// row may hold at most two arguments, since the default case passes only the first two.
std::string writeOne(const FormatRow& row, bool reveal) {
  setShowsPrivateData(reveal);
  LogCapture capture;
  switch (row.arguments.size()) {
    case 0: kLogger.notice(row.format); break;
    case 1: kLogger.notice(row.format, {row.arguments[0]}); break;
    default: kLogger.notice(row.format, {row.arguments[0], row.arguments[1]}); break;
  }
  // The message was already rendered inside notice(), so switching off here cannot change it, and
  // the early return below leaves the switch off too.
  setShowsPrivateData(false);
  const auto entries = capture.entries();
  // A wrong count comes back as text such as "<0 entries>", which fails the caller's comparison
  // and keeps entries[0] from being read when empty.
  if (entries.size() != 1) return "<" + std::to_string(entries.size()) + " entries>";
  std::vector<bool> privacy;
  for (const auto& argument : entries[0].arguments) privacy.push_back(argument.isPrivate);
  EXPECT_EQ(privacy, row.privacy) << row.format;
  return entries[0].message;
}

TEST(LoggerTest, PlaceholdersAreFilledAndPrivateArgumentsRedacted) {
  // In "50% {oops" the space counts as a flag and '{' is no conversion letter, so parsing fails
  // and the '%' is copied as it is. "100% done" would instead parse "% d" as a placeholder, which
  // is why that row doubles the sign.
  const std::vector<FormatRow> rows = {
      {"Could not clean up a temporary file: %{private}s", {"/home/a/secret.tmp"},
       "Could not clean up a temporary file: <private>",
       "Could not clean up a temporary file: /home/a/secret.tmp", {true}},
      {"item %{public}s moved", {"abc"}, "item abc moved", "item abc moved", {false}},
      // Dynamic text is private unless marked; numbers are public unless marked.
      {"%s has %d parts", {"name", "3"}, "<private> has 3 parts", "name has 3 parts", {true, false}},
      {"%{private}lld", {"42"}, "<private>", "42", {true}},
      {"%{public, name=x}s", {"v"}, "v", "v", {false}},
      {"100%% done, %{public}s", {"ok"}, "100% done, ok", "100% done, ok", {false}},
      // Malformed placeholders are written literally; missing arguments as nothing.
      {"50% {oops", {}, "50% {oops", "50% {oops", {}},
      {"trailing %", {}, "trailing %", "trailing %", {}},
      {"a=%{public}s b=%{public}s", {"1"}, "a=1 b=", "a=1 b=", {false, false}},
      // An argument's control characters cannot start a line of their own or
      // reach a terminal as an escape: C0, DEL and C1 are written escaped,
      // other text (here "é") as it is; the raw value stays in the entry.
      {"item %{public}s moved", {"a\nerror: forged\x1b[2J\x7f\xc2\x9b\xc3\xa9"},
       "item a\\x0aerror: forged\\x1b[2J\\x7f\\u{9b}\xc3\xa9 moved",
       "item a\\x0aerror: forged\\x1b[2J\\x7f\\u{9b}\xc3\xa9 moved", {false}},
      {"%s", {"secret\n"}, "<private>", "secret\\x0a", {true}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(writeOne(row, false), row.redacted) << row.format;
    EXPECT_EQ(writeOne(row, true), row.revealed) << row.format;
  }
}

TEST(LoggerTest, EntriesCarryTheLoggersIdentityLevelAndRawArguments) {
  LogCapture capture;
  const Logger other("com.vantrel.other", "net");
  kLogger.debug("d");
  kLogger.info("i");
  kLogger.notice("n");
  other.error("e %{private}s", {"why"});
  kLogger.fault("f");

  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 5u);
  std::vector<Level> levels;
  for (const auto& entry : entries) levels.push_back(entry.level);
  EXPECT_THAT(levels, ElementsAre(Level::debug, Level::info, Level::notice, Level::error, Level::fault));
  EXPECT_EQ(entries[3].subsystem, "com.vantrel.other");
  EXPECT_EQ(entries[3].category, "net");
  EXPECT_EQ(entries[3].format, "e %{private}s");
  EXPECT_EQ(entries[3].message, "e <private>");
  // Redaction touches only the message; the argument keeps its raw value.
  EXPECT_THAT(entries[3].arguments, ElementsAre(Argument{"why", true}));
  EXPECT_EQ(entries[0].subsystem, "com.vantrel.test");
  EXPECT_STREQ(levelName(Level::notice), "default");
}

TEST(LoggerTest, CapturesNestAndRestoreThePreviousSink) {
  LogCapture outer;
  {
    LogCapture inner;
    kLogger.info("inner");
    EXPECT_EQ(inner.entries().size(), 1u);
  }
  // The inner capture has ended, so this entry reaches the outer one, which must not have received
  // "inner".
  kLogger.info("outer");
  const auto entries = outer.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "outer");
}

TEST(LoggerTest, ConcurrentWritersLoseNothing) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) kLogger.info("n=%d", {std::to_string(i)});
    });
  }
  // Joining first makes the count final: 8 threads times 200 entries, 1600 in all.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.entries().size(), 8u * 200u);
}

TEST(LoggerTest, WithoutAJournalOneRedactedLineGoesToStderr) {
  // The default sink tries the journal first, so stderr would stay empty here.
  if (std::filesystem::exists("/run/systemd/journal/socket")) {
    GTEST_SKIP() << "a journal is reachable here; entries go there";
  }
  ::testing::internal::CaptureStderr();
  kLogger.error("Could not clean up a temporary file: %{private}s", {"secret"});
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, "com.vantrel.test unit error: Could not clean up a temporary file: <private>\n");
}

}  // namespace
}  // namespace vantrel::log
