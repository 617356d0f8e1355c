#include "sync/foundation/json_coding.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sync/foundation/text.h"

namespace vantrel::json {

CodingPath Path::codingPath() const {
  std::vector<const Path*> chain;
  const Path* node = this;
  for (; node->step_ != Step::root; node = node->parent_) chain.push_back(node);
  CodingPath path = node->base_ ? *node->base_ : CodingPath{};
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path& step = **it;
    path.push_back(step.step_ == Step::key ? CodingKey::key(std::string(step.name_))
                                           : CodingKey::index(step.position_));
  }
  return path;
}

namespace {

std::string jsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

[[noreturn]] void throwError(DecodingError::Kind kind, CodingPath path, std::string description,
                             std::vector<std::exception_ptr> underlying = {}) {
  throw DecodingError(kind, std::move(path), std::move(description), std::move(underlying));
}

// 2^53: every integer up to this magnitude is exact as a double.
constexpr double kLargestExactInteger = 9007199254740992.0;

}  // namespace

void throwTypeMismatch(const Path& path, std::string_view expected, const Json& found) {
  throwError(DecodingError::Kind::typeMismatch, path.codingPath(),
             "Expected to decode " + std::string(expected) + " but found " + jsonTypeName(found) + " instead.");
}

void throwValueNotFound(const Path& path) {
  throwError(DecodingError::Kind::valueNotFound, path.codingPath(), "Expected a value but found null instead.");
}

void throwKeyNotFound(const Path& recordPath, std::string_view key) {
  throwError(DecodingError::Kind::keyNotFound, recordPath.key(key).codingPath(),
             "No value associated with key \"" + std::string(key) + "\".");
}

void throwDataCorrupted(const Path& path, std::string description) {
  throwError(DecodingError::Kind::dataCorrupted, path.codingPath(), std::move(description));
}

void throwNoAlternative(const Path& path, std::string_view unionName, std::vector<std::exception_ptr> errors) {
  std::string description = "The value matched none of the alternatives of " + std::string(unionName) + ".";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const ErrorView view = describeError(errors[i]);
    description += " Alternative " + std::to_string(i + 1) + ": " + view.description;
  }
  throwError(DecodingError::Kind::valueNotFound, path.codingPath(), std::move(description), std::move(errors));
}

std::string_view decodeText(const Json& value, const Path& path) {
  if (!value.is_string()) throwTypeMismatch(path, "String", value);
  return value.get_ref<const std::string&>();
}

std::string JsonCoding<std::string>::decode(const Json& value, const Path& path) {
  return std::string(decodeText(value, path));
}

bool JsonCoding<std::string>::equal(const std::string& a, const std::string& b) { return text::equal(a, b); }

void JsonCoding<std::string>::hash(const std::string& value, Hasher& hasher) {
  hasher.combine(text::hash(value));
}

std::int64_t JsonCoding<std::int64_t>::decode(const Json& value, const Path& path) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(kMax)) {
      throwDataCorrupted(path, "Number " + value.dump() + " does not fit in Int64.");
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) <= kLargestExactInteger) {
      return static_cast<std::int64_t>(number);
    }
    throwDataCorrupted(path, "Number " + value.dump() + " is not an integer that fits in Int64.");
  }
  throwTypeMismatch(path, "Int64", value);
}

bool JsonCoding<bool>::decode(const Json& value, const Path& path) {
  if (!value.is_boolean()) throwTypeMismatch(path, "Bool", value);
  return value.get<bool>();
}

void requireArray(const Json& value, const Path& path) {
  if (!value.is_array()) throwTypeMismatch(path, "Array", value);
}

void requireObject(const Json& value, const Path& path) {
  if (!value.is_object()) throwTypeMismatch(path, "Dictionary<String, Any>", value);
}

const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

void checkUnknownKeys(const Json& object, std::span<const std::string_view> known, const Path& path) {
  std::size_t count = 0;
  std::string_view smallest;
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), std::string_view(key)) != known.end()) continue;
    if (count == 0 || std::string_view(key) < smallest) smallest = key;
    ++count;
  }
  if (count == 0) return;
  throwDataCorrupted(path.key(smallest), "Found " + std::to_string(count) + " unknown key" +
                                             (count == 1 ? "" : "s") + " in the object; the first is \"" +
                                             std::string(smallest) + "\".");
}

Json parse(std::string_view text) {
  try {
    return Json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::parse_error&) {
    throwError(DecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.",
               {std::current_exception()});
  } catch (const Json::out_of_range&) {
    // A number beyond any double ("1e400"): the library reports it apart
    // from syntax errors, but no reader can take such a document either.
    throwError(DecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.",
               {std::current_exception()});
  }
}

std::string dumpCompact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
}

std::string dumpSortedPretty(const OrderedJson& value) {
  const Json sorted = value;
  return sorted.dump(2, ' ', false, Json::error_handler_t::strict);
}

}  // namespace vantrel::json
