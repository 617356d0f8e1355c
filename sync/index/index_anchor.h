// Anchor: one point in a workspace index's history; IndexState: the index's
// state row.
//
// An anchor names the installed snapshot (`generation`, a lower-case UUID
// drawn at every install) and how far the journal had come (`sequence`, 0
// right after the install). It stays readable until the next install draws a
// new generation. Its JSON form, {"generation": text, "sequence": integer}, is
// handed to the system as a sync anchor and embedded in page positions and
// account positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sync/foundation/json_coding.h"

namespace vantrel {

struct Anchor {
  std::string generation{};   // lower-case UUID text of the installed snapshot
  std::int64_t sequence = 0;  // last journal sequence covered; 0 after an install

  // Field by field, byte-wise.
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// The decoded state row of an index.
struct IndexState {
  Anchor anchor{};       // the row's generation and sequence
  std::string cursor{};  // the change-feed cursor the next feed pass continues from

  friend bool operator==(const IndexState&, const IndexState&) = default;
};

}  // namespace vantrel

template <>
struct std::hash<vantrel::Anchor> {
  std::size_t operator()(const vantrel::Anchor& anchor) const noexcept;
};

namespace vantrel::json {

// JSON of an Anchor: keys "generation" then "sequence". Reading needs both
// (keyNotFound / valueNotFound / typeMismatch otherwise) and ignores other
// keys, so anchors embed in other records through json::field.
template <>
struct JsonCoding<Anchor> {
  static Anchor decode(const Json& value, const Path& path);
  static OrderedJson encode(const Anchor& anchor);
};

}  // namespace vantrel::json
