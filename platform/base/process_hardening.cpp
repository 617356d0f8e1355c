#include "platform/base/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace vantrel {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecker = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakChecker = true;
#else
constexpr bool kLeakChecker = false;
#endif
#else
constexpr bool kLeakChecker = false;
#endif

bool protectProcessMemory() noexcept {
  const rlimit none{0, 0};
  bool protectedNow = ::setrlimit(RLIMIT_CORE, &none) == 0;
  if (!kLeakChecker) protectedNow = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && protectedNow;
  return protectedNow;
}

}  // namespace vantrel
