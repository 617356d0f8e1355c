// compactJson: the compact JSON text of a flat record, written straight into
// a string.
//
// The text is byte for byte what json::encodeText(record) gives (keys in
// declaration order, absent optionals left out, nothing escaped beyond what
// JSON requires), without building a JSON value first: the index writes one
// such text per stored item version, and building the value tree took most of
// the time of a snapshot install.
//
// Records whose fields are text, 64-bit integers, booleans, text enumerations
// or optionals of them are written here; any other field type does not
// compile. A text that is not valid UTF-8 is left to json::encodeText, so it
// throws what that throws (nlohmann::json::type_error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "sync/foundation/json_coding.h"

namespace vantrel::index_rules {

namespace compact_json_detail {

// Appends `text` as a quoted JSON string; false (with `out` partly written)
// when `text` is not valid UTF-8.
bool appendString(std::string& out, std::string_view text);
void appendInteger(std::string& out, std::int64_t value);

template <class T>
bool appendValue(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return appendString(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    appendInteger(out, value);
    return true;
  } else if constexpr (json::TextEnum<T>) {
    return appendString(out, json::rawValue(value));
  } else {
    static_assert(sizeof(T) == 0,
                  "compactJson writes text, int64, bool and text-enumeration fields only");
  }
}

// Appends `"key":value` (after a comma unless it is the first member); an
// absent optional appends nothing.
template <class R, class T>
bool appendField(std::string& out, const R& record, const json::Field<R, T>& field) {
  const T& value = record.*(field.member);
  if constexpr (json::IsOptional<T>::value) {
    if (!value) return true;
  }
  if (out.size() > 1) out += ',';
  if (!appendString(out, field.key)) return false;
  out += ':';
  if constexpr (json::IsOptional<T>::value) {
    return appendValue(out, *value);
  } else {
    return appendValue(out, value);
  }
}

}  // namespace compact_json_detail

template <json::RecordType R>
std::string compactJson(const R& record) {
  std::string out;
  out.reserve(256);
  out += '{';
  const bool valid = std::apply(
      [&](const auto&... fields) { return (compact_json_detail::appendField(out, record, fields) && ...); },
      R::codingKeys());
  if (!valid) return json::encodeText(record);
  out += '}';
  return out;
}

}  // namespace vantrel::index_rules
