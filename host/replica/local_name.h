// Local names: how an item's file name from the extension becomes one path
// component of the domain's user-visible tree.
//
// The extension's names come from the service and may hold anything: "/",
// NUL, "." or "..", more than a file system takes, or the same name as a
// sibling. None of that may reach the file system as is, and every item must
// stay reachable. So every item gets a local name, kept in the replica:
// - `checkedComponent` turns a file name into a safe component: "/" becomes
//   U+2215 (division slash), NUL becomes U+2400 (symbol for null), "." and
//   ".." become U+2024 and U+2025 (one- and two-dot leaders), an empty name
//   becomes "_", and the result is cut to kMaxComponentBytes on a UTF-8
//   boundary. Other bytes are kept as they are.
// - `numberedComponent` makes the n-th alternative of a component for a name
//   already taken in the folder: "report (2).pdf", still within the limit.
// The replica gives an item the plain component when no sibling holds it,
// else a free numbered one (the next after those taken when they run without
// a gap), and keeps it while the name is unchanged, so paths stay stable.
// - `composedForm` is the name's canonical composition (NFC), under which a
//   name is found whichever normal form a program spells it in: the service
//   keeps one of the two, and a name typed decomposed (NFD) must find it.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::host {

// The longest component a Linux file system takes, in bytes.
inline constexpr std::size_t kMaxComponentBytes = 255;

// A component that is never empty, ".", "..", holds neither "/" nor NUL and
// has at most kMaxComponentBytes bytes.
std::string checkedComponent(std::string_view filename);

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
// A run of continuation bytes longer than any sequence is not UTF-8 and has
// no boundary to keep, so the cut backs off at most one sequence's worth: a
// name of stray bytes is never cut down to nothing, ".", or "..".
std::string_view cutToFit(std::string_view text, std::size_t limit);

// The alternative `number` (2 or more) of the checked `component`: " (number)"
// before its extension (the part from its last "." when that is not the first
// byte), the stem shortened on a UTF-8 boundary so that the whole fits
// kMaxComponentBytes. Keeps the guarantees of checkedComponent.
std::string numberedComponent(std::string_view component, std::size_t number);

// The bytes that every numbered alternative of `component` starts with,
// whatever its number: a stem cut for the longest number, or the stem and " (".
std::string numberedPrefix(std::string_view component);
// The number of `name` when it is a numbered alternative of `component`
// (numberedComponent(component, n) == name for that n >= 2); none otherwise.
std::optional<std::size_t> alternativeNumber(std::string_view component, std::string_view name);

// The NFC form of `name`; none when it is not valid UTF-8 (such a name has
// one spelling only and is matched by its bytes).
std::optional<std::string> composedForm(std::string_view name);

}  // namespace vantrel::host
