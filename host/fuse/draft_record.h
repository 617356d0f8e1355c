// The record the view keeps beside each draft ("<draft>.json" in the
// replica's temporary folder): what a start, or a settling after a failed
// commit, needs to finish the draft's sync when the daemon died or a commit
// failed in between.
//
// A record is one JSON object, written compactly with its keys in byte order;
// every key is optional:
//   "row"        the replica row of the item the draft replaces or became
//   "parent"     the parent's identifier, for a new file (with "name")
//   "name"       the new file's name
//   "parentRow"  the parent's row, when the parent is not a container
//   "size"       the bytes synced at the last commit (none: never closed)
//   "serial"     the replica's change serial of that commit
//   "sha256"     the SHA-256 of those bytes (lower-case hexadecimal), when
//                the record reached the disk beside them rather than after
//                them: the draft is trusted only when it still has that digest
// Rows, sizes and serials are integers that fit 64 signed bits. Records of
// earlier runs may name the item by "item" (an identifier) instead of a row;
// such a record reads as row -1, which names no row.
// Other keys are ignored; stored records rely on this format staying as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileprovider/item_identifier.h"

namespace vantrel::host {

struct DraftRecord {
  std::optional<std::int64_t> row{};
  std::optional<fp::ItemIdentifier> parent{};  // with `name`: a new file
  std::optional<std::int64_t> parentRow{};     // the parent's row, when it is not a container
  std::string name{};
  std::optional<std::int64_t> size{};
  std::optional<std::int64_t> serial{};
  std::string sha256{};  // empty: none

  friend bool operator==(const DraftRecord&, const DraftRecord&) = default;
};

// The record `text` holds. A text that is no record (not JSON, holding a NUL
// byte, not an object, a known key of the wrong type, a number that is no
// integer or does not fit 64 signed bits) is POSIXError EINVAL saying what is
// wrong; nothing else is thrown, short of running out of memory.
DraftRecord readDraftRecord(std::string_view text);

// The text of `record`, which reads back as an equal record. "name" is
// written with a parent, and otherwise only when not empty. A parent or name
// that is not UTF-8 cannot be written (nlohmann::json::type_error).
std::string draftRecordText(const DraftRecord& record);

}  // namespace vantrel::host
