/*
 * Lets JSON records hold wire dates by passing their text to and from WireDate and moving its
 * reading errors to the path of the field.
 */
#include "sync/foundation/wire_date_coding.h"

#include <functional>

namespace vantrel::json {

using TimePoint = WireDate::TimePoint;

TimePoint JsonCoding<TimePoint>::decode(const Json& value, const Path& path) {
  const std::string_view text = decodeText(value, path);
  try {
    return WireDate::decode(text);
  } catch (const DecodingError& error) {
    // WireDate knows nothing of documents; the error belongs at the field.
    throwDataCorrupted(path, error.debugDescription());
  }
}

OrderedJson JsonCoding<TimePoint>::encode(TimePoint value) { return WireDate::encode(value); }

void JsonCoding<TimePoint>::hash(TimePoint value, Hasher& hasher) {
  // Equal instants have equal microsecond counts, so they hash alike whatever offset they were
  // written with.
  hasher.combine(std::hash<TimePoint::rep>{}(value.time_since_epoch().count()));
}

}  // namespace vantrel::json
