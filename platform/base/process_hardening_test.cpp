/*
 * Applies the hardening in a forked child and reads the settings back there, since they would
 * otherwise stick to the whole test program.
 */
#include "platform/base/process_hardening.h"
#include "platform/base/sanitizers.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel {
namespace {

TEST(ProcessHardening, TheProcessIsNeitherDumpableNorWritesCores) {
  if constexpr (kAddressSanitizer) GTEST_SKIP() << "kept dumpable under the address sanitizer";
  const pid_t child = ::fork();  // the test program itself stays as it was
  if (child == 0) {
    // _exit() skips the exit handlers and buffered output inherited from the parent.
    if (!protectProcessMemory()) ::_exit(1);
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    ::_exit(::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 1 means the call reported failure, 2 that a setting did not hold.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vantrel
