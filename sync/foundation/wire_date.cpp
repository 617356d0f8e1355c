/*
 * Converts between microsecond UTC instants and the date text of the service. For reading, decode
 * picks the form, readFields runs a Reader over the text and checks the calendar and clock ranges,
 * and instant applies the offset and the limits. Those helpers report failure as an empty
 * optional, which decode turns into an exception through unreadable. For writing, encode checks
 * the limits first and then splits the floored value into calendar and clock fields.
 */
#include "sync/foundation/wire_date.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/base/error.h"
#include "sync/foundation/decoding_error.h"

namespace vantrel {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

// Malformed text and an instant out of range give the same message. The coding path is empty
// because no document is known at this level.
[[noreturn]] void unreadable(std::string_view text) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                      "Expected a date-time in the service's date format but found \"" + std::string(text) +
                          "\".");
}

// A left-to-right reader over the exact shapes of the two forms; every step
// either consumes what it expects or reports failure without consuming.
class Reader {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  // Exactly `count` ASCII digits as a number.
  std::optional<int> digits(int count) {
    // position_ never passes the size, so the subtraction cannot wrap round. Testing the length
    // first keeps the loop below inside the text.
    if (text_.size() - position_ < static_cast<std::size_t>(count)) return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[position_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    position_ += static_cast<std::size_t>(count);
    return value;
  }

  bool literal(char expected) {
    if (position_ >= text_.size() || text_[position_] != expected) return false;
    ++position_;
    return true;
  }

  // One to nine digits as nanoseconds: ".5" is 500 ms.
  std::optional<nanoseconds> fraction() {
    std::int64_t value = 0;
    int count = 0;
    while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') {
      // A tenth digit fails the whole read instead of being dropped, which also keeps value below
      // one thousand million.
      if (++count > 9) return std::nullopt;
      value = value * 10 + (text_[position_++] - '0');
    }
    if (count == 0) return std::nullopt;
    // Scales the digits to nine places: ".5" has value 5 and count 1, and eight multiplications
    // make it 500000000 ns.
    for (int i = count; i < 9; ++i) value *= 10;
    return nanoseconds(value);
  }

  // "Z", or "+hh:mm" / "-hh:mm": the offset of local time from UTC.
  std::optional<minutes> designator() {
    if (literal('Z')) return minutes(0);
    int sign = 0;
    if (literal('+')) sign = 1;
    else if (literal('-')) sign = -1;
    else return std::nullopt;
    const auto hh = digits(2);
    if (!hh || *hh > 23 || !literal(':')) return std::nullopt;
    const auto mm = digits(2);
    if (!mm || *mm > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330 minutes.
    return minutes(sign * (*hh * 60 + *mm));
  }

  bool atEnd() const { return position_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

// The values as written, in the local time of the text; the offset is only stored here and is
// applied by instant.
struct Fields {
  std::chrono::year_month_day date;
  int hour, minute, second;
  nanoseconds fraction;
  minutes offset;
};

// Stops at the first piece that does not fit. With `fractional` false no fraction is looked for,
// so the comma in "07:08:09,123Z" reaches designator and is refused there.
std::optional<Fields> readFields(std::string_view text, bool fractional) {
  Reader in(text);
  const auto year = in.digits(4);
  if (!year || !in.literal('-')) return std::nullopt;
  const auto month = in.digits(2);
  if (!month || !in.literal('-')) return std::nullopt;
  const auto day = in.digits(2);
  if (!day || !in.literal('T')) return std::nullopt;
  const auto hour = in.digits(2);
  if (!hour || !in.literal(':')) return std::nullopt;
  const auto minute = in.digits(2);
  if (!minute || !in.literal(':')) return std::nullopt;
  const auto second = in.digits(2);
  if (!second) return std::nullopt;
  nanoseconds fraction(0);
  if (fractional) {
    if (!in.literal('.')) return std::nullopt;
    const auto read = in.fraction();
    if (!read) return std::nullopt;
    fraction = *read;
  }
  const auto offset = in.designator();
  if (!offset || !in.atEnd()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // The reader accepts any two digits, so ranges are tested here. date.ok() knows month lengths
  // and leap years: 2024-02-29 passes and 2023-02-29 fails. Second 60 is refused, so a leap second
  // cannot be read.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return Fields{date, *hour, *minute, *second, fraction, *offset};
}

// The instant in UTC, or none outside the range the format can write. Years
// 0000-9999 in microseconds lie far inside 64 bits, so nothing overflows.
std::optional<WireDate::TimePoint> instant(const Fields& f) {
  // The offset is subtracted to get UTC: 09:08:09+02:00 becomes 07:08:09. Flooring the fraction
  // turns 123456789 ns into 123456 us.
  const WireDate::TimePoint utc = sys_days(f.date) + hours(f.hour) + minutes(f.minute) + seconds(f.second) -
                                  f.offset + floor<microseconds>(f.fraction);
  // Tested after the offset is applied, since that can cross a limit: 00:59:59+01:00 on 0000-01-01
  // falls one second before kEarliest.
  if (utc < WireDate::kEarliest || utc > WireDate::kLatest) return std::nullopt;
  return utc;
}

}  // namespace

std::string WireDate::encode(TimePoint date) {
  // Other years would not fit the four digits that decode expects, so they are refused before any
  // formatting.
  if (date < kEarliest || date > kLatest) {
    throw CocoaError(CocoaError::coderInvalidValue, "The date lies outside the years 0000 to 9999.");
  }
  // Floor, not a cast that cuts towards zero: one microsecond before 1970 becomes -1 ms and is
  // written as 23:59:59.999 of the day before, where a cast would give 1970 itself.
  const auto millis = floor<milliseconds>(date);
  // Flooring to the day keeps millis - day between zero and just under 24 hours, also before 1970.
  // For -1 ms the day is -1 and the rest is 86399999 ms.
  const auto day = floor<days>(millis);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss time(millis - day);
  char text[64];  // 24 characters in the range above; room for any int the compiler cannot bound
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

WireDate::TimePoint WireDate::decode(std::string_view text) {
  // The full stop may stand anywhere: "2024.03.05T07:08:09Z" selects the fractional form and then
  // fails at the first hyphen.
  const bool fractional = text.find('.') != std::string_view::npos;
  const auto fields = readFields(text, fractional);
  if (!fields) unreadable(text);
  const auto date = instant(*fields);
  if (!date) unreadable(text);
  return *date;
}

}  // namespace vantrel
