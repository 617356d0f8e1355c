// The error of a JSON read that does not fit the record being read.
//
// It bridges to the Cocoa domain with code 4864 (CocoaError::coderReadCorrupt)
// for every kind, so callers that decide by (domain, code) see one coding error.
// Its coding path names the value that failed: keys and array positions from
// the document's root.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vantrel {

// One step of a coding path: an object key, or an array position.
struct CodingKey {
  std::string stringValue;               // the key; "Index N" for an array position
  std::optional<std::size_t> intValue;   // the array position, absent for a key

  static CodingKey key(std::string name);
  static CodingKey index(std::size_t position);

  friend bool operator==(const CodingKey&, const CodingKey&) = default;
};

using CodingPath = std::vector<CodingKey>;

// The path as one text: keys joined by ".", positions as "[N]"
// ("changes[0].item.name"); the root is the empty text.
std::string codingPathText(const CodingPath& path);

class DecodingError : public CocoaError {
 public:
  enum class Kind {
    typeMismatch,   // a value of the wrong JSON type
    valueNotFound,  // null where a value is required; a union that matched none of its alternatives
    keyNotFound,    // a required key is missing
    dataCorrupted,  // right type, unusable content (unknown key or text, number out of range, not JSON)
  };

  // `underlyingErrors` are the errors that led to this one, in the order they
  // arose (for a union: one per alternative, in trial order).
  DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription,
                std::vector<std::exception_ptr> underlyingErrors = {});

  Kind kind() const noexcept { return kind_; }
  const CodingPath& codingPath() const noexcept { return codingPath_; }
  const std::string& debugDescription() const noexcept { return debugDescription_; }
  const std::vector<std::exception_ptr>& underlyingErrors() const noexcept { return underlyingErrors_; }

 private:
  Kind kind_;
  CodingPath codingPath_;
  std::string debugDescription_;
  std::vector<std::exception_ptr> underlyingErrors_;
};

// "typeMismatch", "valueNotFound", "keyNotFound" or "dataCorrupted".
std::string_view kindName(DecodingError::Kind kind) noexcept;

}  // namespace vantrel
