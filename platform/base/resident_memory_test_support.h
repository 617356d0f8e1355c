// Resident memory in tests that print it and bound its growth.
#pragma once

#include "platform/base/sanitizers.h"

namespace vantrel::testing {

// A sanitizer keeps freed memory resident (quarantine, shadow), so resident
// memory says nothing about leaks there: such a build prints the figures and
// checks no bound.
inline constexpr bool kMemoryIsMeasured = !kAddressSanitizer && !kThreadSanitizer;

}  // namespace vantrel::testing
