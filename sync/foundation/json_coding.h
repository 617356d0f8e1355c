// Strict reading and sparing writing of the service's JSON records.
//
// Usage. A record is a plain aggregate in Components::Schemas (where it gets
// ==) that lists its fields once, in declaration order, with their JSON keys.
// Every field gets an initializer so that partial designated initialisation
// stays free of -Wmissing-field-initializers:
//
//   struct Workspace {
//     enum class rolePayload { reader, editor };
//     std::string id{};
//     std::optional<std::string> parentId{};  // absent or null reads as nullopt; never written absent
//     rolePayload role{};
//     static constexpr auto codingKeys() {
//       return std::tuple{json::field("id", &Workspace::id),
//                         json::field("parentId", &Workspace::parentId),
//                         json::field("role", &Workspace::role)};
//     }
//   };
//   // A text enumeration: an enum whose values are 0..N-1, and this function
//   // beside it (found by argument-dependent lookup), listing its texts in order.
//   constexpr json::TextEnumCases<2> textEnumCases(Workspace::rolePayload) {
//     return {"Components.Schemas.Workspace.rolePayload", {"reader", "editor"}};
//   }
//
// That is all: json::decode<Workspace>(text), json::decodeParsed<Workspace>(value, path),
// json::encode(value), json::encodeSortedPretty(value), ==,
// std::hash<Workspace>, json::rawValue / fromRawValue / allCases then work.
// Field types: std::string, std::int64_t, bool, text enumerations, records,
// std::vector<T>, std::variant<A, B...> (a union, tried in order; its JSON is
// the bare object of the alternative it holds), and std::optional<T> of any of
// them as a field. A union names itself in errors through
//   constexpr std::string_view unionName(std::type_identity<std::variant<A, B>>);
// beside it. Any other type (a date, say) joins by specialising
// json::JsonCoding<T> with
//   static T decode(const nlohmann::json& value, const json::Path& path);  // value is never null
//   static nlohmann::ordered_json encode(const T& value);
//   static bool equal(const T& a, const T& b);            // optional, else ==
//   static void hash(const T& value, json::Hasher& h);    // optional, else std::hash<T>
// and throwing DecodingError with path.codingPath() on bad input.
//
// Reading rules: fields in declaration order, the first failure wins; a
// required key missing is keyNotFound, null is valueNotFound; wrong JSON type is
// typeMismatch; an integer with a fraction or outside int64 and an unlisted
// enumeration text are dataCorrupted; after all fields, any key outside the
// record (null-valued ones too) is dataCorrupted at the smallest such key, the
// description giving their count; a union that matches none of its alternatives
// is valueNotFound carrying every alternative's error in trial order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sync/foundation/decoding_error.h"

namespace vantrel::json {

using Json = nlohmann::json;                // what is read: objects keep their keys sorted by bytes
using OrderedJson = nlohmann::ordered_json;  // what is written: keys in declaration order

// ---------------------------------------------------------------------------
// Where a reader is in the document. A Path refers to its parent, so child
// paths live on the stack below the path they were made from; codingPath()
// turns the chain into a CodingPath only when an error needs one.
class Path {
 public:
  Path() noexcept = default;  // the document's root
  // The root of a value that itself sits at `base` inside a larger document;
  // `base` must outlive this path and its children.
  explicit Path(const CodingPath& base) noexcept : base_(&base) {}

  Path key(std::string_view name) const noexcept { return Path(this, name, 0, Step::key); }
  Path index(std::size_t position) const noexcept { return Path(this, {}, position, Step::index); }

  CodingPath codingPath() const;

 private:
  enum class Step : unsigned char { root, key, index };
  Path(const Path* parent, std::string_view name, std::size_t position, Step step) noexcept
      : parent_(parent), name_(name), position_(position), step_(step) {}

  const Path* parent_ = nullptr;
  const CodingPath* base_ = nullptr;
  std::string_view name_;
  std::size_t position_ = 0;
  Step step_ = Step::root;
};

// The errors of the reading rules, for JsonCoding specialisations.
[[noreturn]] void throwTypeMismatch(const Path& path, std::string_view expected, const Json& found);
[[noreturn]] void throwValueNotFound(const Path& path);
[[noreturn]] void throwKeyNotFound(const Path& recordPath, std::string_view key);
[[noreturn]] void throwDataCorrupted(const Path& path, std::string description);

// ---------------------------------------------------------------------------
// Hashing: values are fed in a fixed order; equal values feed equal streams.
class Hasher {
 public:
  void combine(std::size_t value) noexcept {
    state_ ^= value + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2);
  }
  std::size_t finalize() const noexcept { return state_; }

 private:
  std::size_t state_ = 0xcbf29ce484222325ULL;
};

// The coding of one field type; specialised below and by other files.
template <class T, class Enable = void>
struct JsonCoding;

// ---------------------------------------------------------------------------
// Records.
template <class Record, class T>
struct Field {
  std::string_view key;
  T Record::*member;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view key, T Record::*member) {
  return {key, member};
}

template <class T>
concept RecordType = std::is_class_v<T> && requires { T::codingKeys(); };

// ---------------------------------------------------------------------------
// Text enumerations.
template <std::size_t N>
struct TextEnumCases {
  std::string_view typeName;                // named in errors
  std::array<std::string_view, N> rawValues;  // rawValues[i] is the text of the case with value i
};

template <class E>
concept TextEnum = std::is_enum_v<E> && requires(E e) { textEnumCases(e); };

template <TextEnum E>
constexpr auto casesOf() {
  return textEnumCases(E{});
}

template <TextEnum E>
constexpr std::string_view rawValue(E value) {
  return casesOf<E>().rawValues[static_cast<std::size_t>(value)];
}

// The case whose text equals `text` exactly (case-sensitive, no trimming).
template <TextEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  const auto cases = casesOf<E>();
  for (std::size_t i = 0; i < cases.rawValues.size(); ++i) {
    if (cases.rawValues[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Every case in declaration order.
template <TextEnum E>
constexpr auto allCases() {
  constexpr std::size_t count = casesOf<E>().rawValues.size();
  std::array<E, count> cases{};
  for (std::size_t i = 0; i < count; ++i) cases[i] = static_cast<E>(i);
  return cases;
}

// Unions may name themselves in errors with, beside them (found by
// argument-dependent lookup):
//   constexpr std::string_view unionName(std::type_identity<std::variant<A, B>>) { return "..."; }
template <class V>
constexpr std::string_view nameOfUnion() {
  if constexpr (requires { unionName(std::type_identity<V>{}); }) {
    return unionName(std::type_identity<V>{});
  } else {
    return "union";
  }
}

// ---------------------------------------------------------------------------
// Generic operations over every coded type.

// Reads `value` as T at `path`; null is valueNotFound.
template <class T>
T decodeValue(const Json& value, const Path& path) {
  if (value.is_null()) throwValueNotFound(path);
  return JsonCoding<T>::decode(value, path);
}

template <class T>
OrderedJson encodeValue(const T& value) {
  return JsonCoding<T>::encode(value);
}

template <class T>
bool equal(const T& a, const T& b) {
  if constexpr (requires { JsonCoding<T>::equal(a, b); }) {
    return JsonCoding<T>::equal(a, b);
  } else {
    return a == b;
  }
}

template <class T>
void hashInto(Hasher& hasher, const T& value) {
  if constexpr (requires { JsonCoding<T>::hash(value, hasher); }) {
    JsonCoding<T>::hash(value, hasher);
  } else {
    hasher.combine(std::hash<T>{}(value));
  }
}

template <class T>
std::size_t hashValue(const T& value) {
  Hasher hasher;
  hashInto(hasher, value);
  return hasher.finalize();
}

// ---------------------------------------------------------------------------
// Scalars.
template <>
struct JsonCoding<std::string> {
  static std::string decode(const Json& value, const Path& path);
  static OrderedJson encode(const std::string& value) { return value; }
  static bool equal(const std::string& a, const std::string& b);  // canonical equivalence
  static void hash(const std::string& value, Hasher& hasher);      // hash of the NFC form
};

template <>
struct JsonCoding<std::int64_t> {
  // An integral number in the signed 64-bit range. A float form is accepted
  // only when it is integral and exactly representable (|x| <= 2^53), since a
  // larger float may already have been rounded by the parser.
  static std::int64_t decode(const Json& value, const Path& path);
  static OrderedJson encode(std::int64_t value) { return value; }
};

template <>
struct JsonCoding<bool> {
  static bool decode(const Json& value, const Path& path);  // true or false, nothing else
  static OrderedJson encode(bool value) { return value; }
};

std::string_view decodeText(const Json& value, const Path& path);

template <TextEnum E>
struct JsonCoding<E> {
  static E decode(const Json& value, const Path& path) {
    const std::string_view text = decodeText(value, path);
    if (const auto found = fromRawValue<E>(text)) return *found;
    throwDataCorrupted(path, "Cannot initialize " + std::string(casesOf<E>().typeName) +
                                 " from invalid String value " + std::string(text));
  }
  static OrderedJson encode(E value) { return std::string(rawValue(value)); }
  static void hash(E value, Hasher& hasher) { hasher.combine(std::hash<std::string_view>{}(rawValue(value))); }
};

// ---------------------------------------------------------------------------
// Containers.
template <class T>
struct JsonCoding<std::optional<T>> {
  static bool equal(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || json::equal(*a, *b);
  }
  static void hash(const std::optional<T>& value, Hasher& hasher) {
    hasher.combine(value.has_value() ? 1 : 0);
    if (value) hashInto(hasher, *value);
  }
};

void requireArray(const Json& value, const Path& path);

template <class T>
struct JsonCoding<std::vector<T>> {
  static std::vector<T> decode(const Json& value, const Path& path) {
    requireArray(value, path);
    std::vector<T> elements;
    elements.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      elements.push_back(decodeValue<T>(value[i], path.index(i)));
    }
    return elements;
  }
  static OrderedJson encode(const std::vector<T>& elements) {
    OrderedJson array = OrderedJson::array();
    for (const T& element : elements) array.push_back(encodeValue(element));
    return array;
  }
  static bool equal(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json::equal(a[i], b[i])) return false;
    }
    return true;
  }
  static void hash(const std::vector<T>& elements, Hasher& hasher) {
    hasher.combine(elements.size());
    for (const T& element : elements) hashInto(hasher, element);
  }
};

[[noreturn]] void throwNoAlternative(const Path& path, std::string_view unionName,
                                     std::vector<std::exception_ptr> errors);

template <class... Ts>
struct JsonCoding<std::variant<Ts...>> {
  using Union = std::variant<Ts...>;

  static Union decode(const Json& value, const Path& path) {
    std::vector<std::exception_ptr> errors;
    std::optional<Union> result;
    // Alternatives in declaration order; the first complete read wins.
    const auto attempt = [&]<class T>() {
      if (!result) result = tryAlternative<T>(value, path, errors);
    };
    (attempt.template operator()<Ts>(), ...);
    if (!result) throwNoAlternative(path, nameOfUnion<Union>(), std::move(errors));
    return std::move(*result);
  }
  static OrderedJson encode(const Union& value) {
    return std::visit([](const auto& held) { return encodeValue(held); }, value);
  }
  static bool equal(const Union& a, const Union& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b](const auto& held) { return json::equal(held, std::get<std::decay_t<decltype(held)>>(b)); }, a);
  }
  static void hash(const Union& value, Hasher& hasher) {
    hasher.combine(value.index());
    std::visit([&hasher](const auto& held) { hashInto(hasher, held); }, value);
  }

 private:
  template <class T>
  static std::optional<Union> tryAlternative(const Json& value, const Path& path,
                                             std::vector<std::exception_ptr>& errors) {
    try {
      return Union(std::in_place_type<T>, JsonCoding<T>::decode(value, path));
    } catch (const DecodingError&) {
      errors.push_back(std::current_exception());
      return std::nullopt;
    }
  }
};

// ---------------------------------------------------------------------------
// Records.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

void requireObject(const Json& value, const Path& path);
// Fails at the smallest key of `object` that is not in `known` (all keys count,
// null-valued ones too).
void checkUnknownKeys(const Json& object, std::span<const std::string_view> known, const Path& path);
// The value under `key`, or null when the key is missing.
const Json* member(const Json& object, std::string_view key);

// Readers for records read member by member (stored records that ignore keys
// they do not know, while the values they hold keep the strict rules).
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

template <RecordType R>
struct JsonCoding<R> {
  static R decode(const Json& value, const Path& path) {
    requireObject(value, path);
    R record{};
    std::apply([&](const auto&... fields) { (readField(record, fields, value, path), ...); }, R::codingKeys());
    static constexpr auto known = std::apply(
        [](const auto&... fields) { return std::array<std::string_view, sizeof...(fields)>{fields.key...}; },
        R::codingKeys());
    checkUnknownKeys(value, known, path);
    return record;
  }

  static OrderedJson encode(const R& record) {
    OrderedJson object = OrderedJson::object();
    std::apply([&](const auto&... fields) { (writeField(record, fields, object), ...); }, R::codingKeys());
    return object;
  }

  static bool equal(const R& a, const R& b) {
    return std::apply(
        [&](const auto&... fields) { return (json::equal(a.*(fields.member), b.*(fields.member)) && ...); },
        R::codingKeys());
  }

  static void hash(const R& record, Hasher& hasher) {
    std::apply([&](const auto&... fields) { (hashInto(hasher, record.*(fields.member)), ...); },
               R::codingKeys());
  }

 private:
  template <class T>
  static void readField(R& record, const Field<R, T>& field, const Json& object, const Path& path) {
    const Json* value = member(object, field.key);
    if constexpr (IsOptional<T>::value) {
      if (value && !value->is_null()) {
        record.*(field.member) = JsonCoding<typename T::value_type>::decode(*value, path.key(field.key));
      }
    } else {
      if (!value) throwKeyNotFound(path, field.key);
      record.*(field.member) = decodeValue<T>(*value, path.key(field.key));
    }
  }

  template <class T>
  static void writeField(const R& record, const Field<R, T>& field, OrderedJson& object) {
    const T& value = record.*(field.member);
    if constexpr (IsOptional<T>::value) {
      if (value) object[std::string(field.key)] = encodeValue(*value);
    } else {
      object[std::string(field.key)] = encodeValue(value);
    }
  }
};

// ---------------------------------------------------------------------------
// Entry points.

// Parses `text` (comments refused) and reads a T from it. Text that is not
// JSON, invalid UTF-8 included, is dataCorrupted "The given data was not valid
// JSON." at the root. Throws DecodingError.
Json parse(std::string_view text);

template <class T>
T decode(std::string_view text) {
  const Json document = parse(text);
  return decodeValue<T>(document, Path());
}

// Reads a T from an already parsed value that sits at `at` in its document.
template <class T>
T decodeParsed(const Json& value, const CodingPath& at = {}) {
  return decodeValue<T>(value, Path(at));
}

// The JSON of `value`, keys in declaration order, absent optionals left out.
template <class T>
OrderedJson encode(const T& value) {
  return encodeValue(value);
}

// Compact text in declaration order. Throws nlohmann::json::type_error when
// a text is not valid UTF-8.
std::string dumpCompact(const OrderedJson& value);
// Keys sorted by bytes at every level, indented by two spaces (the service
// client's request bodies). Throws as dumpCompact.
std::string dumpSortedPretty(const OrderedJson& value);

template <class T>
std::string encodeText(const T& value) {
  return dumpCompact(encode(value));
}

template <class T>
std::string encodeSortedPretty(const T& value) {
  return dumpSortedPretty(encode(value));
}

}  // namespace vantrel::json

// Equality of records by the coding rules (text by canonical equivalence).
namespace vantrel::Components::Schemas {
template <json::RecordType R>
bool operator==(const R& a, const R& b) {
  return json::equal(a, b);
}
}  // namespace vantrel::Components::Schemas

// Hashing consistent with that equality.
template <vantrel::json::RecordType R>
struct std::hash<R> {
  std::size_t operator()(const R& value) const { return vantrel::json::hashValue(value); }
};
