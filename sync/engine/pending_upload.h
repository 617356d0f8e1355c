// PendingUpload: the journal entry of one upload, and what an upload returns.
//
// An upload is named by its intent key; its entry lives as JSON in the
// `transfer` table of "workspace.sqlite" under that key and is rewritten
// after every step (start, each part, the result, a restart), so that a
// repeated, cancelled or crashed request resumes or replays the same upload
// and never publishes twice. Entries are never deleted.
//
// JSON form (compact, keys in this order):
//   {"request": UploadRequest, "originalParent": text, "originalName": text,
//    "snapshot": text, "uploadID": text?, "initiateKey": text,
//    "finalizeKey": text, "completedParts": [int], "result": Item?,
//    "conflict": bool}
// "uploadID" and "result" are left out when absent and read as absent when
// missing or null; every other key is required. Keys not listed are ignored;
// "request" and "result" are read by the strict rules of the service records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/foundation/json_coding.h"
#include "sync/foundation/schemas_items.h"
#include "sync/foundation/schemas_transfers.h"
#include "sync/index/index.h"

namespace vantrel {

// How an upload is cut into parts: part n (from 1) covers the bytes from
// (n - 1) * kPartSize on, and is kPartSize long except for the last one.
struct PartLayout {
  static constexpr std::int64_t kPartSize = 8'388'608;

  // ceil(size / kPartSize): an empty file has no part.
  static std::int64_t partCount(std::int64_t size) noexcept;
  // The offset and the length of part `n` (1 ... partCount(size)).
  static std::int64_t offset(std::int64_t n) noexcept { return (n - 1) * kPartSize; }
  static std::int64_t length(std::int64_t size, std::int64_t n) noexcept;
};

struct PendingUpload {
  // The journal whose rows hold this entry type.
  static constexpr JournalTable kJournalTable = JournalTable::transfer;

  // Named points of an upload at which a test may act (EngineTestHooks):
  // a part was accepted and the entry stored with it; finalization (or a
  // committed resume) returned the item, whose result is not stored yet; a
  // restart stored the changed entry and has not started the next transfer.
  static constexpr std::string_view kTransferPartStored = "transfer.partStored";
  // A source was copied into a staged copy that is not a snapshot yet.
  static constexpr std::string_view kCopyStaged = "upload.copyStaged";
  static constexpr std::string_view kTransferFinalized = "transfer.finalized";
  static constexpr std::string_view kTransferRestarted = "transfer.restarted";

  // initiateUpload's body: the target, and the snapshot's size and sha256.
  Components::Schemas::UploadRequest request{};
  std::string originalParent{};  // the parent id the caller gave
  std::string originalName{};    // the name the caller gave (validated for a new file)
  std::string snapshot{};        // file name of the frozen copy in "Pending Originals"
  std::optional<std::string> uploadID{};  // once the service started the upload
  std::string initiateKey{};     // Idempotency-Key of initiateUpload: a lower-case UUID
  std::string finalizeKey{};     // Idempotency-Key of finalizeUpload: a lower-case UUID
  std::vector<std::int64_t> completedParts{};  // the service's parts, then those sent since
  std::optional<Components::Schemas::Item> result{};  // the item finalization returned
  bool conflict = false;  // the upload publishes a conflict copy

  // True when `item` is the published result of `request`: a file whose
  // size is the request's, whose contentVersionId is present and a UUID (either
  // case), whose id is the target's itemId, and, for a replacement, whose
  // contentVersionId is not the base version. Name, parent and digest are
  // not looked at.
  bool matches(const Components::Schemas::Item& item) const;

  // The target's itemId.
  const std::string& targetItemID() const;
  bool isReplacement() const noexcept;

  friend bool operator==(const PendingUpload&, const PendingUpload&) = default;
};

// The result of an upload, handed to the File Provider extension.
struct Publication {
  Components::Schemas::Item item{};  // the item as read back after publishing
  bool contentsPending = false;      // the local file holds newer contents still to be sent
  bool shouldFetchContent = false;   // the service now holds other contents than those published
  std::int64_t publishedMetadataVersion = 0;  // metadataVersion of the item as published
  bool conflict = false;             // published as a conflict copy

  friend bool operator==(const Publication&, const Publication&) = default;
};

}  // namespace vantrel

namespace vantrel::json {

template <>
struct JsonCoding<PendingUpload> {
  static PendingUpload decode(const Json& value, const Path& path);
  static OrderedJson encode(const PendingUpload& entry);
};

}  // namespace vantrel::json
