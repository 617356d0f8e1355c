// The date format of the service API: RFC 3339 internet date-times.
//
// Two forms exist: `seconds` (YYYY-MM-DDThh:mm:ssZ) and `fractional`
// (YYYY-MM-DDThh:mm:ss.sssZ). Writing always uses the fractional form in UTC
// with exactly three digits; reading picks the form by whether the text holds a
// full stop anywhere, and never retries with the other form.
//
// An instant of the wire is counted in microseconds, so that every date the
// format can write, from year 0000 to year 9999, has a value (a nanosecond
// time point ends in 1677 and 2262). Compare one with the system clock's
// nanosecond time points only after flooring those to microseconds
// (std::chrono::floor<std::chrono::microseconds>): a mixed comparison
// converts to nanoseconds and overflows outside 1677-2262.
//
// Both functions are pure, so one WireDate serves any number of threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vantrel {

struct WireDate {
  using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

  // The first and last instants the format can write in UTC:
  // 0000-01-01T00:00:00.000000Z and 9999-12-31T23:59:59.999999Z.
  static constexpr TimePoint kEarliest{std::chrono::sys_days{std::chrono::year(0) / 1 / 1}};
  static constexpr TimePoint kLatest{std::chrono::sys_days{std::chrono::year(10000) / 1 / 1} -
                                     std::chrono::microseconds(1)};

  // The fractional form in UTC, floored to the millisecond (also before
  // 1970): 2024-03-05T07:08:09.123Z; a whole second gives ".000Z". Throws
  // CocoaError coderInvalidValue for a date outside [kEarliest, kLatest].
  static std::string encode(TimePoint date);

  // Reads `text` with the fractional form when it contains ".", else with the
  // seconds form. Accepted: an upper-case "T", 1 to 9 fraction digits
  // (fractional form only, kept to the microsecond, further digits floored)
  // and a designator "Z" or "+hh:mm"/"-hh:mm". Throws DecodingError
  // (dataCorrupted, empty coding path) for any other text, an impossible
  // calendar date or time, or an instant outside [kEarliest, kLatest] (an
  // offset can move a date of year 0000 or 9999 out of the range).
  static TimePoint decode(std::string_view text);
};

}  // namespace vantrel
