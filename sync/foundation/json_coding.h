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
// decode(text) first tries a faster reader over simdjson (namespace fast
// below) that gives the same value where it succeeds and leaves everything
// else, every error included, to the reader that these rules describe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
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
  static constexpr bool kGenericRecord = true;  // read by the fast path's record reader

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
// The fast path of decode(text). A second reader over a document parsed by
// simdjson (a DOM, parsed at once) that holds to the reading rules above in
// one direction only: it accepts nothing the reader above refuses, and reads
// what both accept into the same value. Whatever it does not accept (any
// failure, a duplicate key, a number in a float form, a type with a coding
// of its own that fails) makes decode() read the text again with the reader
// above, whose result or error then stands. So errors keep their kinds,
// paths and descriptions, and only well-formed records take the fast path.
namespace fast {

// A value of a parsed document; valid while the document is (see decode).
// Trivially copyable: it holds simdjson's element opaquely, so that this
// header need not include simdjson.
class Value {
 public:
  enum class Kind : unsigned char { null, boolean, int64, uint64, floating, string, array, object };

  Kind kind() const noexcept;
  std::string_view text() const noexcept;  // kind string
  std::int64_t int64() const noexcept;     // kind int64
  std::uint64_t uint64() const noexcept;   // kind uint64
  bool boolean() const noexcept;           // kind boolean
  std::size_t arraySize() const noexcept;  // kind array
  // The value as the reader above sees it (numbers of the forms its parser
  // gives them, later duplicate keys winning), for codings of their own.
  Json toJson() const;

 private:
  friend class ArrayCursor;
  friend class ObjectCursor;
  friend struct Document;
  alignas(8) unsigned char element_[16];
};

// The elements of an array value, in order.
class ArrayCursor {
 public:
  explicit ArrayCursor(const Value& array) noexcept;
  bool next(Value& element) noexcept;

 private:
  alignas(8) unsigned char at_[16];
  alignas(8) unsigned char end_[16];
};

// The members of an object value, in text order, duplicates included.
class ObjectCursor {
 public:
  explicit ObjectCursor(const Value& object) noexcept;
  bool next(std::string_view& key, Value& value) noexcept;

 private:
  alignas(8) unsigned char at_[16];
  alignas(8) unsigned char end_[16];
};

// `text` parsed by simdjson, for as long as this object lives: with this
// thread's parser (kept for the next text), or with one of its own when a
// decode on this thread holds that one already (a coding that decodes text
// of its own). No root when simdjson refuses the text or the text is longer
// than kLargestText (a parser keeps the capacity of its largest text).
class ParsedText {
 public:
  static constexpr std::size_t kLargestText = std::size_t{4} << 20;

  explicit ParsedText(std::string_view text);
  ~ParsedText();
  ParsedText(const ParsedText&) = delete;
  ParsedText& operator=(const ParsedText&) = delete;

  const std::optional<Value>& root() const noexcept { return root_; }

 private:
  struct Parser;
  Parser* parser_ = nullptr;  // the one in use: this thread's or an own one
  bool own_ = false;          // parser_ is this object's, deleted with it
  std::optional<Value> root_;
};

template <class T, class Enable = void>
struct Reader {
  // A type with a coding of its own: read through that coding from the
  // value as the reader above would see it.
  static bool read(const Value& value, T& out) {
    if (value.kind() == Value::Kind::null) return false;
    try {
      out = JsonCoding<T>::decode(value.toJson(), Path());
      return true;
    } catch (const DecodingError&) {
      return false;
    }
  }
};

// Reads a T as decodeValue<T> would (null refused); false for anything the
// reader above would refuse, and for what the fast path leaves to it.
template <class T>
bool readValue(const Value& value, T& out) {
  if (value.kind() == Value::Kind::null) return false;
  return Reader<T>::read(value, out);
}

template <>
struct Reader<std::string> {
  static constexpr bool kNative = true;
  static bool read(const Value& value, std::string& out) {
    if (value.kind() != Value::Kind::string) return false;
    out.assign(value.text());
    return true;
  }
};

template <>
struct Reader<std::int64_t> {
  static constexpr bool kNative = true;
  // Integral forms only; a float form is left to the reader above.
  static bool read(const Value& value, std::int64_t& out) {
    if (value.kind() == Value::Kind::int64) {
      out = value.int64();
      return true;
    }
    if (value.kind() != Value::Kind::uint64 ||
        value.uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    out = static_cast<std::int64_t>(value.uint64());
    return true;
  }
};

template <>
struct Reader<bool> {
  static constexpr bool kNative = true;
  static bool read(const Value& value, bool& out) {
    if (value.kind() != Value::Kind::boolean) return false;
    out = value.boolean();
    return true;
  }
};

template <TextEnum E>
struct Reader<E> {
  static constexpr bool kNative = true;
  static bool read(const Value& value, E& out) {
    if (value.kind() != Value::Kind::string) return false;
    const std::optional<E> found = fromRawValue<E>(value.text());
    if (!found) return false;
    out = *found;
    return true;
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static constexpr bool kNative = true;
  static bool read(const Value& value, std::vector<T>& out) {
    if (value.kind() != Value::Kind::array) return false;
    out.clear();
    out.reserve(value.arraySize());
    ArrayCursor elements(value);
    for (Value element; elements.next(element);) {
      T decoded{};
      if (!readValue(element, decoded)) return false;
      out.push_back(std::move(decoded));
    }
    return true;
  }
};

template <class... Ts>
struct Reader<std::variant<Ts...>> {
  static constexpr bool kNative = true;
  // Alternatives in declaration order; the first complete read wins.
  static bool read(const Value& value, std::variant<Ts...>& out) {
    const auto attempt = [&]<class T>() {
      T alternative{};
      if (!Reader<T>::read(value, alternative)) return false;
      out.template emplace<T>(std::move(alternative));
      return true;
    };
    return (attempt.template operator()<Ts>() || ...);
  }
};

// A record with the generic coding (JsonCoding<R>::kGenericRecord): every
// key must be one of its fields, at most once (a repeated key is left to the
// reader above), and every required field present and not null.
template <RecordType R>
struct Reader<R, std::enable_if_t<JsonCoding<R>::kGenericRecord>> {
  static constexpr bool kNative = true;
  static bool read(const Value& value, R& record) {
    if (value.kind() != Value::Kind::object) return false;
    constexpr auto fields = R::codingKeys();
    Seen seen{};
    ObjectCursor members(value);
    std::string_view key;
    for (Value member; members.next(key, member);) {
      if (!readMember(record, fields, key, member, seen, std::make_index_sequence<kFieldCount>())) return false;
    }
    return requiredSeen(fields, seen, std::make_index_sequence<kFieldCount>());
  }

 private:
  static constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(R::codingKeys())>;
  using Seen = std::array<bool, kFieldCount>;

  // Reads `member` into the field named `key`; false for a key of no field.
  template <class Fields, std::size_t... I>
  static bool readMember(R& record, const Fields& fields, std::string_view key, const Value& member, Seen& seen,
                         std::index_sequence<I...>) {
    bool read = false;
    const bool known =
        ((key == std::get<I>(fields).key && ((read = readField<I>(record, std::get<I>(fields), member, seen)), true)) ||
         ...);
    return known && read;
  }

  template <std::size_t I, class T>
  static bool readField(R& record, const Field<R, T>& field, const Value& member, Seen& seen) {
    if (seen[I]) return false;  // a repeated key
    seen[I] = true;
    if constexpr (IsOptional<T>::value) {
      if (member.kind() == Value::Kind::null) return true;
      typename T::value_type decoded{};
      if (!Reader<typename T::value_type>::read(member, decoded)) return false;
      record.*(field.member) = std::move(decoded);
      return true;
    } else {
      return readValue(member, record.*(field.member));
    }
  }

  template <class T>
  static constexpr bool isRequired(const Field<R, T>&) {
    return !IsOptional<T>::value;
  }

  template <class Fields, std::size_t... I>
  static bool requiredSeen(const Fields& fields, const Seen& seen, std::index_sequence<I...>) {
    return ((seen[I] || !isRequired(std::get<I>(fields))) && ...);
  }
};

// Whether T is read by a reader of the fast path itself (not through a
// coding of its own, for which the fast path would only add work).
template <class T>
concept NativelyRead = std::is_default_constructible_v<T> && requires { Reader<T>::kNative; };

// The value of `text` when the fast path reads it whole.
template <NativelyRead T>
std::optional<T> decode(std::string_view text) {
  const ParsedText parsed(text);
  if (!parsed.root()) return std::nullopt;
  T value{};
  if (!readValue(*parsed.root(), value)) return std::nullopt;
  return value;
}

}  // namespace fast

// ---------------------------------------------------------------------------
// Entry points.

// Parses `text` (comments refused) and reads a T from it. Text that is not
// JSON, invalid UTF-8 included, is dataCorrupted "The given data was not valid
// JSON." at the root; its underlying CocoaError (propertyListReadCorrupt)
// gives only where the text went wrong (line, column and byte offset in its
// user info), never any of the text. Throws DecodingError.
Json parse(std::string_view text);

template <class T>
T decode(std::string_view text) {
  if constexpr (fast::NativelyRead<T>) {
    if (std::optional<T> read = fast::decode<T>(text)) return std::move(*read);
  }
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
