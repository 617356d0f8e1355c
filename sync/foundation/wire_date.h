// The date format of the service API: RFC 3339 internet date-times.
//
// Two forms exist: `seconds` (YYYY-MM-DDThh:mm:ssZ) and `fractional`
// (YYYY-MM-DDThh:mm:ss.sssZ). Writing always uses the fractional form in UTC
// with exactly three digits; reading picks the form by whether the text holds a
// full stop anywhere, and never retries with the other form.
//
// Both functions are pure, so one WireDate serves any number of threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vantrel {

struct WireDate {
  using TimePoint = std::chrono::system_clock::time_point;

  // The fractional form in UTC, floored to the millisecond (also before
  // 1970): 2024-03-05T07:08:09.123Z; a whole second gives ".000Z".
  static std::string encode(TimePoint date);

  // Reads `text` with the fractional form when it contains ".", else with the
  // seconds form. Accepted: an upper-case "T", 1 to 9 fraction digits (fractional
  // form only, kept to the nanosecond) and a designator "Z" or "+hh:mm"/"-hh:mm".
  // Throws DecodingError (dataCorrupted, empty coding path) for any other text,
  // an impossible calendar date or time, or an instant outside TimePoint's range.
  static TimePoint decode(std::string_view text);
};

}  // namespace vantrel
