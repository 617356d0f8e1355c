/*
 * Checks WireDate in both directions with tables of texts and instants. The decode tests cover
 * accepted shapes, offsets, the limits of the range and texts that must be refused; the encode
 * tests cover flooring and the limits; the last test joins the two. Most expected values are built
 * from kBase, kEpoch or calendar dates with chrono arithmetic, so they do not depend on the parser
 * under test.
 */
#include "sync/foundation/wire_date.h"

#include "sync/foundation/decoding_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantrel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2024-03-05T07:08:09Z, the reference instant of the tables below.
const WireDate::TimePoint kBase = sys_days{2024y / March / 5} + 7h + 8min + 9s;
// A value-initialised time point counts zero, which is 1970-01-01T00:00:00Z.
const WireDate::TimePoint kEpoch{};

TEST(WireDateDecode, ReadsTheShapesOfBothForms) {
  struct Case {
    const char* text;
    WireDate::TimePoint expected;
  };
  // The offset rows show that local time minus offset gives UTC. 01:38:09-05:30 is 01:38:09 plus 5
  // h 30 min, or 07:08:09. 00:08:09+17:00 on 6 March goes back to 07:08:09 on 5 March, and noon at
  // -12:00 on 29 February 1600 goes forward to midnight on 1 March.
  const Case cases[] = {
      {"2024-03-05T07:08:09Z", kBase},
      {"2024-03-05T07:08:09.123Z", kBase + 123ms},
      {"2024-03-05T07:08:09.5Z", kBase + 500ms},
      {"2024-03-05T07:08:09.000Z", kBase},
      {"2024-03-05T07:08:09.123456Z", kBase + 123456us},
      {"2024-03-05T07:08:09.123456789Z", kBase + 123456us},  // below the microsecond: floored
      {"2024-03-05T09:08:09+02:00", kBase},
      {"2024-03-05T09:08:09.123+02:00", kBase + 123ms},
      {"2024-03-05T01:38:09-05:30", kBase},
      {"2024-03-05T07:08:09-00:00", kBase},
      {"2024-03-06T00:08:09+17:00", kBase},
      {"2024-02-29T23:59:59Z", sys_days{2024y / February / 29} + 23h + 59min + 59s},
      {"1969-12-31T23:59:59.999Z", kEpoch - 1ms},
      {"1970-01-01T00:00:00Z", kEpoch},
      // The whole range the format can write, far outside a nanosecond clock's.
      {"9999-12-31T23:59:59Z", sys_days{9999y / December / 31} + 23h + 59min + 59s},
      {"9999-12-31T23:59:59.999999Z", WireDate::kLatest},
      {"0001-01-01T00:00:00Z", sys_days{1y / January / 1}},
      {"0000-01-01T00:00:00.000Z", WireDate::kEarliest},
      {"0000-01-01T01:00:00+01:00", WireDate::kEarliest},
      {"1600-02-29T12:00:00-12:00", sys_days{1600y / March / 1}},
  };
  for (const auto& c : cases) {
    // Names the text in any failure message, since the loop shares one expectation among all rows.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WireDate::decode(c.text), c.expected);
  }
}

// The two forms are read along different branches, so this guards against one of them shifting the
// whole seconds.
TEST(WireDateDecode, SecondsAndFractionalFormsDifferOnlyByTheFraction) {
  EXPECT_EQ(WireDate::decode("2024-03-05T07:08:09.123Z") - WireDate::decode("2024-03-05T07:08:09Z"),
            123ms);
}

TEST(WireDateDecode, RejectsEverythingElseAsDataCorrupted) {
  // Many rows are the reference text with one thing wrong, so that each points at one check. The
  // two rows with offsets near the end are well formed and have possible dates; they fail only
  // once the offset is applied, by one second at the early limit and by 59 seconds past the last
  // whole second at the late one.
  const char* const texts[] = {
      "",
      "2024-03-05",                      // date only
      "2024-03-05T07:08:09",             // no designator
      "2024-03-05T07:08:09.123",         // fraction but no designator
      "2024-03-05T07:08:09,123Z",        // comma: read with the seconds form
      "2024-03-05T07:08:09.Z",           // full stop without digits
      "2024-03-05T07:08:09.1234567891Z", // ten fraction digits
      "2024-03-05T07:08.09Z",            // full stop in the wrong place
      "2024.03.05T07:08:09Z",
      "2024-03-05t07:08:09Z",  // lower-case designators
      "2024-03-05T07:08:09z",
      "2024-03-05 07:08:09Z",
      "2024-03-05T07:08:09+0200",  // offset without a colon
      "2024-03-05T07:08:09+02",
      "2024-03-05T07:08:09+24:00",
      "2024-03-05T07:08:09Z ",
      " 2024-03-05T07:08:09Z",
      "24-03-05T07:08:09Z",
      "+2024-03-05T07:08:09Z",
      "2024-3-5T07:08:09Z",
      "2024-02-30T07:08:09Z",  // no such day
      "2023-02-29T07:08:09Z",
      "2024-13-05T07:08:09Z",
      "2024-00-05T07:08:09Z",
      "2024-03-05T24:00:00Z",
      "2024-03-05T07:60:09Z",
      "2024-03-05T07:08:60Z",
      "0000-01-01T00:59:59+01:00",  // before year 0000 in UTC
      "9999-12-31T23:59:59-00:01",  // after year 9999 in UTC
      "1712000000",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    try {
      WireDate::decode(text);
      // Reached only when decode returns. It records a failure without leaving the loop, so the
      // remaining texts are still tried.
      ADD_FAILURE() << "read as a date";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
      // WireDate reports no location; the JSON coding adds the path of the field.
      EXPECT_TRUE(error.codingPath().empty());
    }
  }
}

TEST(WireDateEncode, AlwaysWritesTheFractionalFormInUtc) {
  struct Case {
    WireDate::TimePoint date;
    const char* expected;
  };
  // The rows just before kEpoch tell flooring from cutting towards zero: -1 us must give .999 of
  // the previous day. kLatest ends in .999999 and must give .999, because rounding up would carry
  // into year 10000.
  const Case cases[] = {
      {kBase + 123ms, "2024-03-05T07:08:09.123Z"},
      {kBase, "2024-03-05T07:08:09.000Z"},
      {kBase + 123999us, "2024-03-05T07:08:09.123Z"},  // floored, not rounded
      {kEpoch, "1970-01-01T00:00:00.000Z"},
      {kEpoch - 1ms, "1969-12-31T23:59:59.999Z"},
      {kEpoch - 1us, "1969-12-31T23:59:59.999Z"},
      {sys_days{9999y / December / 31} + 23h + 59min + 59s, "9999-12-31T23:59:59.000Z"},
      {WireDate::kLatest, "9999-12-31T23:59:59.999Z"},
      {sys_days{1y / January / 1}, "0001-01-01T00:00:00.000Z"},
      {WireDate::kEarliest + 1ms, "0000-01-01T00:00:00.001Z"},
      {sys_days{1900y / January / 1} + 1ms, "1900-01-01T00:00:00.001Z"},
      {sys_days{2024y / December / 31} + 23h + 59min + 59s + 999ms, "2024-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(WireDate::encode(c.date), c.expected);
  }
}

TEST(WireDateEncode, RefusesDatesTheFormatCannotWrite) {
  // One microsecond is the smallest step of a TimePoint, so these are the nearest values outside
  // each limit.
  for (const WireDate::TimePoint date : {WireDate::kEarliest - 1us, WireDate::kLatest + 1us}) {
    try {
      WireDate::encode(date);
      ADD_FAILURE() << "written";
    } catch (const CocoaError& error) {
      // Only a CocoaError is caught here; an exception of an unrelated type would leave the test
      // body and fail the test.
      EXPECT_EQ(error.code(), CocoaError::coderInvalidValue);
    }
  }
}

// Holds only for whole milliseconds, because encode floors: kBase + 123999us would come back as
// kBase + 123ms. The dates lie on both sides of 1970 and near both ends of the range, where a
// wrong sign or a narrower clock would show.
TEST(WireDate, MillisecondDatesRoundTrip) {
  const WireDate::TimePoint dates[] = {kBase + 123ms, kEpoch - 1ms,
                                       sys_days{1969y / July / 20} + 20h + 17min + 40s + 7ms,
                                       sys_days{9999y / December / 31} + 23h + 59min + 59s + 999ms,
                                       sys_days{1y / January / 1} + 1ms};
  for (const auto date : dates) {
    SCOPED_TRACE(WireDate::encode(date));
    EXPECT_EQ(WireDate::decode(WireDate::encode(date)), date);
  }
}

}  // namespace
}  // namespace vantrel
