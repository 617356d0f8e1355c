/*
 * Keeps HTTP header fields as a list in insertion order, with names spelled as given but compared
 * without regard to ASCII case. Both set and add validate before they store, and the constructor
 * goes through add, so a bad field throws and leaves the list as it was. Add allows repeated
 * names, while set leaves exactly one.
 */
#include "sync/client/header_fields.h"

#include <algorithm>
#include <stdexcept>

namespace vantrel::http {

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Accepts the characters of an HTTP token; a colon, a space or a byte outside ASCII makes a name
// invalid.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void check(std::string_view name, std::string_view value) {
  if (!HeaderFields::isValidName(name)) {
    throw std::invalid_argument("invalid HTTP header field name");
  }
  if (!HeaderFields::isValidValue(value)) {
    throw std::invalid_argument("HTTP header field value holds a line break or NUL");
  }
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first: this form of std::equal reads as many characters from `b` as
  // `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

bool HeaderFields::isValidName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

bool HeaderFields::isValidValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end before that
  // character.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HeaderFields::HeaderFields(std::initializer_list<HeaderField> fields) {
  for (const auto& field : fields) add(field.name, field.value);
}

// Replaces the first match in place and drops later ones: A:1, B:2, a:3 becomes A:9, B:2 after
// set("A", "9").
void HeaderFields::set(std::string_view name, std::string_view value) {
  check(name, value);
  auto sameName = [&](const HeaderField& f) { return equalsIgnoringCase(f.name, name); };
  auto first = std::find_if(fields_.begin(), fields_.end(), sameName);
  if (first == fields_.end()) {
    fields_.push_back({std::string(name), std::string(value)});
    return;
  }
  *first = {std::string(name), std::string(value)};
  fields_.erase(std::remove_if(std::next(first), fields_.end(), sameName), fields_.end());
}

void HeaderFields::add(std::string_view name, std::string_view value) {
  check(name, value);
  fields_.push_back({std::string(name), std::string(value)});
}

void HeaderFields::remove(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return equalsIgnoringCase(f.name, name); });
}

// With repeated names the first one added wins; getAll returns them all.
std::optional<std::string> HeaderFields::get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (equalsIgnoringCase(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::vector<std::string> HeaderFields::getAll(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& field : fields_) {
    if (equalsIgnoringCase(field.name, name)) values.push_back(field.value);
  }
  return values;
}

// Order counts and values are compared exactly; only the case of names is ignored.
bool operator==(const HeaderFields& a, const HeaderFields& b) {
  return std::equal(a.fields_.begin(), a.fields_.end(), b.fields_.begin(), b.fields_.end(),
                    [](const HeaderField& x, const HeaderField& y) {
                      return equalsIgnoringCase(x.name, y.name) && x.value == y.value;
                    });
}

}  // namespace vantrel::http
