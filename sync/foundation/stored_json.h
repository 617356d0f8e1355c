// JSON pieces of the records this layer stores in the shared container.
//
// The records are read with the same strict layer as the service's replies
// (json_coding.h); what differs is spelled out here: UUIDs are JSON strings
// (written upper case, read in either case), URLs are their exact text, and
// some records ignore members they do not know so that a later version can
// add some without breaking an earlier reader.
#pragma once

#include <string_view>
#include <tuple>

#include "platform/base/url.h"
#include "platform/base/uuid.h"
#include "sync/foundation/json_coding.h"

namespace vantrel::json {

// A UUID as its 36-character text: upper case on write; either case on read,
// anything else being dataCorrupted.
template <>
struct JsonCoding<Uuid> {
  static Uuid decode(const Json& value, const Path& path);
  static OrderedJson encode(const Uuid& value) { return value.upper(); }
};

// `text` as a URL; dataCorrupted "Invalid URL string." at `path` when it is
// not one.
Url decodeUrl(std::string_view text, const Path& path);

// Reads record R from `value` by the strict rules except that members whose
// key R does not list are ignored. A value that is not an object is a
// typeMismatch, as for every record.
template <RecordType R>
R decodeKnownKeys(const Json& value, const Path& path) {
  requireObject(value, path);
  Json known = Json::object();
  std::apply(
      [&](const auto&... fields) {
        const auto copy = [&](std::string_view key) {
          if (const Json* found = member(value, key)) known[std::string(key)] = *found;
        };
        (copy(fields.key), ...);
      },
      R::codingKeys());
  return JsonCoding<R>::decode(known, path);
}

}  // namespace vantrel::json
