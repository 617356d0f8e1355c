// Unicode text rules of the system's records, and the one place that speaks
// to the Unicode library (utf8proc): normalisation, case folding and mapping,
// white space and grapheme clusters.
//
// Text is UTF-8 in std::string. Two texts are equal when they are canonically
// equivalent (same NFC form), and hash alike exactly when they are equal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// `name` normalised to NFC, case-folded (Unicode full case folding, the same
// in every locale) and normalised to NFC again: the form in which two names
// of one folder are compared for a collision. Letter case is ignored; accents
// and character widths still count (no mark stripping, no compatibility
// mapping). A text that is not valid UTF-8 is returned unchanged, so it
// collides only with the same bytes.
std::string foldedForCollision(std::string_view name);

// `text` split into extended grapheme clusters (what a reader counts as one
// character), in order; the views point into `text`. A byte that is not part
// of valid UTF-8 is a cluster of its own, so the clusters always add up to
// `text`.
std::vector<std::string_view> graphemeClusters(std::string_view text);

// `text` without the white space and line breaks at either end: the
// separators (general categories Zs, Zl, Zp), U+0009 to U+000D and U+0085.
// A byte that is not valid UTF-8 is never trimmed.
std::string_view trimmed(std::string_view text);

// `text` in upper case as a person writes initials: each code point's simple
// upper-case mapping, except the letters whose capital form is two letters
// (U+00DF and the Latin ligatures U+FB00 to U+FB06), which become those two
// or three letters. Bytes that are not valid UTF-8 are copied unchanged.
std::string upperCased(std::string_view text);

}  // namespace vantrel::text
