/*
 * Checks that a stack overflow on a TaskSet worker leaves a complete crash record. A forked child
 * installs the recorder and overflows, because the signal ends the process it strikes. The parent
 * waits for that death and then reads the spool folder the two share.
 */
#include "platform/crashreport/fatal_signal_recorder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/base/task_set.h"
#include "platform/base/sanitizers.h"

namespace vantrel::crashreport {
namespace {

// Recurses until the stack runs out (`limit` is never reached: it only keeps
// the compiler from seeing the recursion as endless).
[[gnu::noinline]] int overflow(int depth, int limit) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  asm volatile("" ::: "memory");
  if (depth == limit) return frame[0];
  // The addition after the call keeps this from being a tail call, which could run as a loop
  // without using up the stack.
  return overflow(depth + 1, limit) + frame[0];
}

TEST(FatalSignalRecorder, AStackOverflowOnAWorkerThreadIsRecorded) {
  if constexpr (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reports stack overflows itself";
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-crash-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const struct Spool {
    std::filesystem::path folder;
    ~Spool() { std::filesystem::remove_all(folder); }
    const std::filesystem::path& path() const { return folder; }
  } spool{pattern};
  const pid_t child = ::fork();
  if (child == 0) {
    if (!installFatalSignalRecorder(spool.path(), {"1.0", "test", "test"})) ::_exit(2);
    TaskSet tasks;
    // rand() % 2 gives 0 or 1, so the limit is -1 or -2, while depth counts up from 0.
    tasks.spawn([](std::stop_token) { overflow(0, -1 - std::rand() % 2); });
    tasks.waitAll();
    ::_exit(3);  // not reached: the worker's overflow ends the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An ordinary exit fails here: _exit(2) for a refused install shows as status 512, _exit(3) as
  // 768.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string record;
  for (const auto& entry : std::filesystem::directory_iterator(spool.path())) {
    // A record left as ".partial" is skipped, so the string stays empty and the prefix check
    // fails.
    if (entry.path().extension() != ".crash") continue;
    std::ifstream in(entry.path());
    record.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_TRUE(record.starts_with("VANTREL-CRASH 1\n")) << "no record of the overflow";
  EXPECT_NE(record.find("\nsignal 11\n"), std::string::npos) << record.substr(0, 400);
}

}  // namespace
}  // namespace vantrel::crashreport
