// Reading crash records: what the event of a record says, and what is not a record.
#include "platform/crashreport/crash_record.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace vantrel::crashreport {
namespace {

// A record as the handler writes it: two handler frames above the
// interrupted instruction (pc), which lies in the program; its caller in libc.
constexpr std::string_view kRecord =
    "VANTREL-CRASH 1\n"
    "release com.vantrel.sync@1.4.2+812\n"
    "environment staging\n"
    "distribution 812\n"
    "kernel 6.1.0-18-amd64\n"
    "time 1700000000\n"
    "signal 11\n"
    "code 1\n"
    "address 0x0\n"
    "pc 0x5555555551a0\n"
    "thread 4242\n"
    "threadname vantrel-upload\n"
    "frame 0x7ffff7f00100\n"
    "frame 0x7ffff7dd0520\n"
    "frame 0x5555555551a0\n"
    "frame 0x7ffff7dbc24a\n"
    "maps\n"
    "555555554000-555555555000 r--p 00000000 fe:01 131 /usr/bin/vantrel-fileproviderd\n"
    "555555555000-555555556000 r-xp 00001000 fe:01 131 /usr/bin/vantrel-fileproviderd\n"
    "7ffff7d92000-7ffff7db8000 r--p 00000000 fe:01 200 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
    "7ffff7db8000-7ffff7f0d000 r-xp 00026000 fe:01 200 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
    "7ffff7f0d000-7ffff7f60000 r--p 0017b000 fe:01 200 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
    "7ffffffde000-7ffffffff000 rw-p 00000000 00:00 0 [stack]\n";

// Follows one full record through parsing, frame trimming and image lookup. The expected addresses
// can be worked out by hand from the maps lines of kRecord.
TEST(CrashRecord, BecomesTheFatalEventOfItsSignalWithFramesAndImages) {
  const auto event = eventFromRecord(kRecord, "00112233445566778899aabbccddeeff");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->eventId, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(event->level, "fatal");
  EXPECT_EQ(event->release, "com.vantrel.sync@1.4.2+812");
  EXPECT_EQ(event->environment, "staging");
  EXPECT_EQ(event->distribution, "812");
  EXPECT_EQ(event->timestamp, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ(event->contexts.at("os"), (nlohmann::json{{"name", "Linux"}, {"kernel", "6.1.0-18-amd64"}}));

  ASSERT_EQ(event->exceptions.size(), 1u);
  const Exception& exception = event->exceptions[0];
  EXPECT_EQ(exception.type, "SIGSEGV");
  // The address appears just as the record spells it.
  EXPECT_EQ(exception.value, "Fatal signal SIGSEGV (code 1) at 0x0");
  EXPECT_EQ(exception.mechanism,
            (Mechanism{"signal", false, {{"faultAddress", "0x0"}},
                       {{"signal", std::to_string(SIGSEGV)}, {"signalName", "SIGSEGV"}, {"code", "1"}}}));
  EXPECT_EQ(exception.threadId, 4242u);

  // Outermost first; the handler's own frames are gone.
  ASSERT_TRUE(exception.stacktrace);
  const auto& frames = exception.stacktrace->frames;
  // Four frames are recorded; the two before pc are dropped, which leaves the program's own and
  // its caller in libc.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].instructionAddress, 0x7ffff7dbc24au);
  EXPECT_EQ(frames[0].package, "/usr/lib/x86_64-linux-gnu/libc.so.6");
  // The address lies in the second libc mapping, and 0x7ffff7db8000 less its offset 0x26000 is
  // 0x7ffff7d92000.
  EXPECT_EQ(frames[0].imageAddress, 0x7ffff7d92000u);
  EXPECT_EQ(frames[1].instructionAddress, 0x5555555551a0u);
  EXPECT_EQ(frames[1].package, "/usr/bin/vantrel-fileproviderd");
  // Likewise 0x555555555000 less 0x1000.
  EXPECT_EQ(frames[1].imageAddress, 0x555555554000u);

  ASSERT_EQ(event->threads.size(), 1u);
  // The record names just the crashed thread, so there is one entry, with both its flags set.
  EXPECT_EQ(event->threads[0], (Thread{4242, "vantrel-upload", true, true, std::nullopt}));
  // Images come in the order the frames are walked, innermost first, so the program precedes libc
  // although the trace lists libc first. Sizes run from the load address to the end of the last
  // mapping: 0x555555556000 - 0x555555554000 = 0x2000 for the program.
  const std::vector<DebugImage> images = {
      {"elf", "/usr/bin/vantrel-fileproviderd", 0x555555554000, 0x2000},
      {"elf", "/usr/lib/x86_64-linux-gnu/libc.so.6", 0x7ffff7d92000, 0x7ffff7f60000 - 0x7ffff7d92000}};
  EXPECT_EQ(event->debugImages, images);
}

TEST(CrashRecord, ARecordCutShortIsReadAsFarAsItGoes) {
  // Ends just before the fourth frame line, so the caller in libc and the whole maps section are
  // gone.
  const std::string_view cut = kRecord.substr(0, kRecord.find("frame 0x7ffff7dbc24a"));
  const auto event = eventFromRecord(cut, "id");
  // An event is still due, since the signal line comes before the cut.
  ASSERT_TRUE(event);
  // Up to the interrupted instruction, and without the memory map no images.
  EXPECT_EQ(event->exceptions[0].stacktrace->frames.size(), 1u);
  EXPECT_TRUE(event->debugImages.empty());
}

// An unusable time may cost the timestamp but not the event.
TEST(CrashRecord, ATimeTheClockCannotHoldIsTheEpoch) {
  using std::chrono::system_clock;
  // The two ends of the signed 64-bit range, a smaller number still above the clock's 9223372036
  // seconds, and a word that is no number.
  for (const std::string_view time : {"9223372036854775807", "-9223372036854775808", "9300000000000", "soon"}) {
    const auto event = eventFromRecord("VANTREL-CRASH 1\nsignal 11\ntime " + std::string(time) + "\n", "id");
    ASSERT_TRUE(event) << time;
    EXPECT_EQ(event->timestamp, system_clock::time_point()) << time;
  }
  // 9000000000 lies below 9223372036 and has to come through unchanged, which would show a limit
  // set too low.
  const auto far = eventFromRecord("VANTREL-CRASH 1\nsignal 11\ntime 9000000000\n", "id");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->timestamp, system_clock::time_point(std::chrono::seconds(9000000000)));
}

// Covers both ways to fail: the first three texts lack the exact first line, the last two have it
// but no signal that can be read.
TEST(CrashRecord, AnythingElseIsNoRecord) {
  for (const std::string_view text : {std::string_view(""), std::string_view("VANTREL-CRASH 2\nsignal 11\n"),
                                      std::string_view("{\"eventId\":\"x\"}"),
                                      std::string_view("VANTREL-CRASH 1\nrelease x\n"),
                                      std::string_view("VANTREL-CRASH 1\nsignal eleven\n")}) {
    EXPECT_FALSE(eventFromRecord(text, "id")) << text;
  }
}

}  // namespace
}  // namespace vantrel::crashreport
