/*
 * Reads JSON along two routes. parse builds a Json tree that the JsonCoding decoders and the
 * helpers around them turn into typed values; their failures go through the throw functions, which
 * raise a DecodingError carrying the path to the value. The fast route lets simdjson parse into
 * buffers owned by a parser and hands out small Value and cursor objects that point into them, so
 * these must not outlive their ParsedText. toJson leads from the fast route back to a Json tree.
 */
#include "sync/foundation/json_coding.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <cmath>
#include <limits>

#include "sync/foundation/text.h"

namespace vantrel::json {

// Path nodes link from child to parent, so the walk collects steps innermost first and the second
// loop reverses them. Names are copied, so the result can outlive the nodes.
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

// The error of text that is not JSON, placed by its line and column and its
// byte offset (`byte` counts from 1, as the JSON library reports it). It
// never quotes the text: a damaged record can hold a secret, and errors get
// wrapped and logged.
CocoaError syntaxError(std::string_view text, std::size_t byte) {
  const std::size_t offset = std::min(byte > 0 ? byte - 1 : 0, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  const std::size_t column = offset - lineStart + 1;
  return CocoaError(CocoaError::propertyListReadCorrupt,
                    {{"NSDebugDescription", "Malformed JSON around line " + std::to_string(line) + ", column " +
                                                std::to_string(column) + "."},
                     {"NSJSONSerializationErrorIndex", std::to_string(offset)}});
}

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
    // Read before errors is moved into the exception below; numbering starts at 1, in list order.
    const ErrorView view = describeError(errors[i]);
    description += " Alternative " + std::to_string(i + 1) + ": " + view.description;
  }
  throwError(DecodingError::Kind::valueNotFound, path.codingPath(), std::move(description), std::move(errors));
}

// Returns a view into the string held by value, so value must stay alive and unchanged while the
// view is used.
std::string_view decodeText(const Json& value, const Path& path) {
  if (!value.is_string()) throwTypeMismatch(path, "String", value);
  return value.get_ref<const std::string&>();
}

std::string JsonCoding<std::string>::decode(const Json& value, const Path& path) {
  return std::string(decodeText(value, path));
}

// Equality and hash both go through the text module and must change together: two texts that
// compare equal have to hash alike.
bool JsonCoding<std::string>::equal(const std::string& a, const std::string& b) { return text::equal(a, b); }

void JsonCoding<std::string>::hash(const std::string& value, Hasher& hasher) {
  hasher.combine(text::hash(value));
}

std::int64_t JsonCoding<std::int64_t>::decode(const Json& value, const Path& path) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The unsigned test comes first because is_number_integer is also true for unsigned numbers;
  // without it, 9223372036854775808 would reach the signed read and wrap to a negative value.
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
    // 2.0 and 1e3 are accepted and 2.5 is refused. Beyond 2^53 a double may stand for a
    // neighbouring integer, so 1e17 is refused although Int64 could hold it.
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

// A null pointer means the key is absent; a key holding JSON null gives a pointer to that null
// value.
const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Keeps the smallest unknown key by byte order, so the report does not depend on the order of
// iteration. With known {"id"} and keys id, z and b, the error counts 2 unknown keys, names "b"
// and ends its path there.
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

// Both failures become a dataCorrupted error at the root path with a single underlying error,
// which the CocoaError base therefore carries too.
Json parse(std::string_view text) {
  try {
    return Json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::parse_error& error) {
    throwError(DecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.",
               {std::make_exception_ptr(syntaxError(text, error.byte))});
  } catch (const Json::out_of_range&) {
    // A number beyond any double ("1e400"): the library reports it apart
    // from syntax errors, but no reader can take such a document either.
    throwError(DecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.",
               {std::make_exception_ptr(CocoaError(CocoaError::propertyListReadCorrupt,
                                                   {{"NSDebugDescription", "A number is out of range."}}))});
  }
}

// Indent -1 puts everything on one line. The strict handler throws on invalid UTF-8 instead of
// replacing or dropping bytes.
std::string dumpCompact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
}

std::string dumpSortedPretty(const OrderedJson& value) {
  // Copying into Json is what sorts the keys: dump writes members in the order the object stores
  // them.
  const Json sorted = value;
  return sorted.dump(2, ' ', false, Json::error_handler_t::strict);
}

// ---------------------------------------------------------------------------
// The fast path (see json_coding.h).
namespace fast {
namespace {

using Element = simdjson::dom::element;
// Elements and iterators are kept as raw bytes, and store copies sizeof T without knowing the room
// at its target. These checks stop the build if simdjson changes a size or makes a type unfit for
// memcpy.
static_assert(sizeof(Element) == 16 && std::is_trivially_copyable_v<Element>);
static_assert(sizeof(simdjson::dom::array::iterator) == 16 &&
              std::is_trivially_copyable_v<simdjson::dom::array::iterator>);
static_assert(sizeof(simdjson::dom::object::iterator) == 16 &&
              std::is_trivially_copyable_v<simdjson::dom::object::iterator>);

template <class T>
T load(const unsigned char* bytes) noexcept {
  T value;
  std::memcpy(static_cast<void*>(&value), bytes, sizeof value);
  return value;
}

template <class T>
void store(unsigned char* bytes, const T& value) noexcept {
  std::memcpy(bytes, static_cast<const void*>(&value), sizeof value);
}

}  // namespace

struct Document {
  static Value wrap(Element element) noexcept {
    Value value;
    store(value.element_, element);
    return value;
  }
  static Element unwrap(const Value& value) noexcept { return load<Element>(value.element_); }
};

Value::Kind Value::kind() const noexcept {
  switch (Document::unwrap(*this).type()) {
    case simdjson::dom::element_type::NULL_VALUE: return Kind::null;
    case simdjson::dom::element_type::BOOL: return Kind::boolean;
    case simdjson::dom::element_type::INT64: return Kind::int64;
    case simdjson::dom::element_type::UINT64: return Kind::uint64;
    case simdjson::dom::element_type::DOUBLE: return Kind::floating;
    case simdjson::dom::element_type::STRING: return Kind::string;
    case simdjson::dom::element_type::ARRAY: return Kind::array;
    case simdjson::dom::element_type::OBJECT: return Kind::object;
  }
  return Kind::null;
}

// The kind's accessors; each is called only for a value of its kind.
template <class T>
T as(const Value& value) noexcept {
  // Nothing here reports a wrong kind, so check kind() first, as toJson does.
  T held{};
  [[maybe_unused]] const simdjson::error_code kindChecked = Document::unwrap(value).get(held);
  return held;
}

// The view points into the parser's string buffer and ends with the ParsedText.
std::string_view Value::text() const noexcept { return as<std::string_view>(*this); }
std::int64_t Value::int64() const noexcept { return as<std::int64_t>(*this); }
std::uint64_t Value::uint64() const noexcept { return as<std::uint64_t>(*this); }
bool Value::boolean() const noexcept { return as<bool>(*this); }
// simdjson saturates this count at 0xFFFFFF; a cursor visits the real number of elements.
std::size_t Value::arraySize() const noexcept { return as<simdjson::dom::array>(*this).size(); }

Json Value::toJson() const {
  switch (kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return boolean();
    // nlohmann's parser gives a number without sign the unsigned form.
    case Kind::int64: return int64() >= 0 ? Json(static_cast<std::uint64_t>(int64())) : Json(int64());
    case Kind::uint64: return uint64();
    case Kind::floating: return as<double>(*this);
    case Kind::string: return std::string(text());
    case Kind::array: {
      Json array = Json::array();
      ArrayCursor elements(*this);
      for (Value element; elements.next(element);) array.push_back(element.toJson());
      return array;
    }
    case Kind::object: {
      Json object = Json::object();
      ObjectCursor members(*this);
      std::string_view key;
      for (Value member; members.next(key, member);) object[std::string(key)] = member.toJson();  // the last of a key wins
      return object;
    }
  }
  return nullptr;
}

// The stored iterators point into the parsed document, not at the local elements object, so they
// stay valid after the constructor returns.
ArrayCursor::ArrayCursor(const Value& array) noexcept {
  const auto elements = as<simdjson::dom::array>(array);
  store(at_, elements.begin());
  store(end_, elements.end());
}

// At the end it returns false and leaves element untouched, on repeated calls too.
bool ArrayCursor::next(Value& element) noexcept {
  auto at = load<simdjson::dom::array::iterator>(at_);
  if (at == load<simdjson::dom::array::iterator>(end_)) return false;
  element = Document::wrap(*at);
  store(at_, ++at);
  return true;
}

ObjectCursor::ObjectCursor(const Value& object) noexcept {
  const auto members = as<simdjson::dom::object>(object);
  store(at_, members.begin());
  store(end_, members.end());
}

// Duplicate keys are delivered one by one in document order; the choice between them is left to
// the caller.
bool ObjectCursor::next(std::string_view& key, Value& value) noexcept {
  auto at = load<simdjson::dom::object::iterator>(at_);
  if (at == load<simdjson::dom::object::iterator>(end_)) return false;
  key = at.key();
  value = Document::wrap(at.value());
  store(at_, ++at);
  return true;
}

struct ParsedText::Parser {
  simdjson::dom::parser parser;
  bool inUse = false;
};

// A text above kLargestText is not parsed and takes no parser. A syntax error leaves root_
// unassigned but keeps the parser claimed until destruction.
ParsedText::ParsedText(std::string_view text) {
  if (text.size() > kLargestText) return;
  // One parser per thread keeps its buffers between parses. A parse overwrites the previous
  // document, so while one ParsedText holds this parser, a second on the same thread gets its own
  // from the heap. A holder of the shared parser must not outlive its thread.
  thread_local Parser threads;
  if (threads.inUse) {
    parser_ = new Parser;
    own_ = true;
  } else {
    parser_ = &threads;
  }
  parser_->inUse = true;
  Element root;
  // realloc_if_needed lets simdjson copy the text into a padded buffer, since it may read past the
  // end; callers need not add padding.
  if (parser_->parser.parse(text.data(), text.size(), /*realloc_if_needed=*/true).get(root) == simdjson::SUCCESS) {
    root_ = Document::wrap(root);
  }
}

// Ends the life of the values, cursors and views taken from this document: the shared parser is
// free for the next parse to overwrite, and an own parser is deleted.
ParsedText::~ParsedText() {
  if (!parser_) return;
  parser_->inUse = false;
  if (own_) delete parser_;
}

}  // namespace fast

}  // namespace vantrel::json
