// Reading and writing the members of the Finder records (positions and
// projection cursors) stored in the anchor store.
//
// These records follow the strict reading rules of json_coding.h for every
// value they hold, with two differences: members whose key the record does
// not know are ignored (the record reads member by member instead of as a
// whole), and they hold dictionaries keyed by workspace id, written as JSON
// objects.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "sync/foundation/json_coding.h"

namespace vantrel::finder_json {

using json::Json;
using json::OrderedJson;
using json::Path;

template <class T>
struct IsDictionary : std::false_type {};
template <class V>
struct IsDictionary<std::map<std::string, V>> : std::true_type {};

// An object whose members all read as V; null is valueNotFound, another JSON
// type a typeMismatch.
template <class V>
std::map<std::string, V> decodeDictionary(const Json& value, const Path& path) {
  if (value.is_null()) json::throwValueNotFound(path);
  json::requireObject(value, path);
  std::map<std::string, V> dictionary;
  for (const auto& [key, element] : value.items()) {
    dictionary.emplace(key, json::decodeValue<V>(element, path.key(key)));
  }
  return dictionary;
}

// T read from `value` at `path`, dictionaries included.
template <class T>
T decodeAny(const Json& value, const Path& path) {
  if constexpr (IsDictionary<T>::value) {
    return decodeDictionary<typename T::mapped_type>(value, path);
  } else {
    return json::decodeValue<T>(value, path);
  }
}

template <class T>
OrderedJson encodeAny(const T& value) {
  if constexpr (IsDictionary<T>::value) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [key, element] : value) object[key] = json::encodeValue(element);
    return object;
  } else {
    return json::encodeValue(value);
  }
}

// Member `key` of the record `object` at `path`: keyNotFound when missing.
template <class T>
T required(const Json& object, std::string_view key, const Path& path) {
  const Json* value = json::member(object, key);
  if (value == nullptr) json::throwKeyNotFound(path, key);
  return decodeAny<T>(*value, path.key(key));
}

// Member `key` of the record `object`, absent when missing or null.
template <class T>
std::optional<T> optional(const Json& object, std::string_view key, const Path& path) {
  const Json* value = json::member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return decodeAny<T>(*value, path.key(key));
}

// Writes `value` under `key`, or nothing when it is absent.
template <class T>
void writeOptional(OrderedJson& object, std::string_view key, const std::optional<T>& value) {
  if (value) object[std::string(key)] = encodeAny(*value);
}

}  // namespace vantrel::finder_json
