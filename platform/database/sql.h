// Sql: the text of one SQL statement or script, fixed when the program is built.
//
// Every statement the system runs is a literal with "?" parameters; values only
// ever travel as bound parameters. `Sql` enforces that: its constructor is
// consteval, so only a compile-time constant (a string literal) becomes an
// `Sql`, and text assembled at run time from input cannot reach SQLite.
// Choosing between literals (`table == a ? Sql("...a...") : Sql("...b...")`)
// is the way to vary a statement.
//
// The text lives in static storage for the life of the program, which lets a
// connection key its prepared-statement cache on it.
#pragma once

#include <string_view>

namespace vantrel::database {

class Sql {
 public:
  // Implicit, so that a literal reads as SQL wherever an Sql is expected.
  consteval Sql(const char* text) : text_(text) {}

  std::string_view text() const noexcept { return text_; }

 private:
  std::string_view text_;  // a literal: static storage, never freed
};

}  // namespace vantrel::database
