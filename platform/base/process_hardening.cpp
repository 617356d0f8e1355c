#include "platform/base/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include "platform/base/sanitizers.h"

namespace vantrel {

// The leak checker of the address sanitizer reads the process through ptrace.
constexpr bool kLeakChecker = kAddressSanitizer;

bool protectProcessMemory() noexcept {
  const rlimit none{0, 0};
  bool protectedNow = ::setrlimit(RLIMIT_CORE, &none) == 0;
  if (!kLeakChecker) protectedNow = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && protectedNow;
  return protectedNow;
}

}  // namespace vantrel
