// Unicode text rules of the system's records.
//
// Text is UTF-8 in std::string. Two texts are equal when they are canonically
// equivalent (same NFC form), and hash alike exactly when they are equal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::text {

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
// An embedded NUL is well-formed.
bool isValidUtf8(std::string_view text) noexcept;

// The NFC form of `text`, or nothing when it is not valid UTF-8.
// Embedded NULs are kept.
std::optional<std::string> nfc(std::string_view text);

// Canonical equivalence: equal bytes, or equal NFC forms. Invalid UTF-8 is
// compared by bytes.
bool equal(std::string_view a, std::string_view b);

// A hash consistent with `equal`: the hash of the NFC form (of the bytes, for
// invalid UTF-8).
std::size_t hash(std::string_view text);

}  // namespace vantrel::text
