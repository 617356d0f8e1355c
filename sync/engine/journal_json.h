// Readers for the members of the engine's journal entries.
//
// Journal entries are read leniently at their own levels (keys they do not
// list are ignored, so older and newer versions of the program can read each
// other's rows) while the service records inside them keep their strict rules.
#pragma once

#include <optional>
#include <string_view>

#include "sync/foundation/json_coding.h"

namespace vantrel::json {

// The value under `key` read as T: keyNotFound when the key is missing,
// valueNotFound when it is null.
template <class T>
T requiredMember(const Json& object, std::string_view key, const Path& path) {
  const Json* value = member(object, key);
  if (!value) throwKeyNotFound(path, key);
  return decodeValue<T>(*value, path.key(key));
}

// The value under `key` read as T; none when the key is missing or null.
template <class T>
std::optional<T> optionalMember(const Json& object, std::string_view key, const Path& path) {
  const Json* value = member(object, key);
  if (!value || value->is_null()) return std::nullopt;
  return JsonCoding<T>::decode(*value, path.key(key));
}

}  // namespace vantrel::json
