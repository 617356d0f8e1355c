// Resident memory in tests that print it and bound its growth.
#pragma once

namespace vantrel::testing {

// A sanitizer keeps freed memory resident (quarantine, shadow), so resident
// memory says nothing about leaks there: such a build prints the figures and
// checks no bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryIsMeasured = false;
#else
inline constexpr bool kMemoryIsMeasured = true;
#endif

}  // namespace vantrel::testing
