// Date fields of the service's JSON records: a JSON string in the wire date
// format, read and written through WireDate.
//
// Include this header (not just wire_date.h) wherever a record declares a
// WireDate::TimePoint field, so its coding is known there.
#pragma once

#include <chrono>

#include "sync/foundation/json_coding.h"
#include "sync/foundation/wire_date.h"

namespace vantrel::json {

template <>
struct JsonCoding<WireDate::TimePoint> {
  using TimePoint = WireDate::TimePoint;

  // A non-string is typeMismatch; a string WireDate cannot read is
  // dataCorrupted, both at `path`.
  static TimePoint decode(const Json& value, const Path& path);
  // The fractional form, so anything below the millisecond is not written.
  // Throws WireDate::encode's error for a date it cannot write.
  static OrderedJson encode(TimePoint value);
  // As an instant, consistent with ==.
  static void hash(TimePoint value, Hasher& hasher);
};

}  // namespace vantrel::json
