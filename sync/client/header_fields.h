// The header fields of an HTTP request or reply.
//
// Fields keep the order in which they were added; names compare without
// regard to ASCII case. A field is never allowed to carry a line break, so no
// value that reaches a request (a token, an identifier) can add a header line
// of its own.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::http {

struct HeaderField {
  std::string name;
  std::string value;

  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

class HeaderFields {
 public:
  HeaderFields() = default;
  // Adds each field in order, as add() would.
  HeaderFields(std::initializer_list<HeaderField> fields);

  // Replaces every field named `name` by one field with `value`, at the place
  // of the first of them; appends it when there is none.
  // Throws std::invalid_argument when the name is not an HTTP token or the
  // value holds CR, LF or NUL.
  void set(std::string_view name, std::string_view value);

  // Appends a field even when one of that name exists (Set-Cookie, say).
  // Throws as set() does.
  void add(std::string_view name, std::string_view value);

  // Removes every field named `name`.
  void remove(std::string_view name);

  // The value of the first field named `name`.
  std::optional<std::string> get(std::string_view name) const;
  // The values of every field named `name`, in order.
  std::vector<std::string> getAll(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<HeaderField>& fields() const noexcept { return fields_; }
  std::vector<HeaderField>::const_iterator begin() const noexcept { return fields_.begin(); }
  std::vector<HeaderField>::const_iterator end() const noexcept { return fields_.end(); }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }

  // Same fields in the same order; names compare without regard to case.
  friend bool operator==(const HeaderFields& a, const HeaderFields& b);

  // True when `name` is an HTTP token (RFC 9110 tchar, at least one).
  static bool isValidName(std::string_view name);
  // True when `value` holds no CR, LF or NUL.
  static bool isValidValue(std::string_view value);

 private:
  std::vector<HeaderField> fields_;
};

// ASCII case-insensitive equality, as header names and media types compare.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace vantrel::http
