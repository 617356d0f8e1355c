// Persisted digests and the file-name check.
//
// stableIntent's results are stored (folder names of accounts and workspaces,
// File Provider domain identifiers, intent keys of the engine's journal and
// lock files), so its byte form must never change between versions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// The lower-case hexadecimal SHA-256 (64 characters) of the compact JSON array
// of `texts`: "[" then each text as a JSON string, separated by ",", then "]".
// Inside a string '"' and '\' are escaped with a backslash, "/" is written
// "\/", U+0008, U+000C, U+000A, U+000D and U+0009 as \b \f \n \r \t, other
// characters below U+0020 as \u00xx (lower-case hex); every other character
// is copied as its UTF-8 bytes, without normalisation. Order, empty texts and
// element boundaries all count.
// Throws CocoaError 4866 (invalid value for an encoder) when a text is not
// valid UTF-8, since such a text cannot be written as JSON.
std::string stableIntent(const std::vector<std::string>& texts);

// The Unicode NFC form of a proposed file or folder name; callers use the
// returned form from then on. Throws CocoaError 642 (fileWriteInvalidFileName)
// with empty user info, the same error for every refusal, when `name` is not
// valid UTF-8 or when its NFC form is empty, longer than 255 UTF-8 bytes,
// exactly "." or "..", or contains "/" or U+0000. Other control characters,
// spaces, colons and leading dots are accepted.
std::string checkedName(std::string_view name);

}  // namespace vantrel
