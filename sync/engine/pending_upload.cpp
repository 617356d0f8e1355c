/*
 * Holds the arithmetic that cuts an upload into parts, the test of whether an item is the
 * published result of an upload, and the JSON form of the journal entry. The part functions depend
 * only on the size, so a resumed upload computes the same cuts again. Decoding and encoding use
 * the same keys and must be changed together, or stored entries no longer read back as they were
 * written.
 */
#include "sync/engine/pending_upload.h"

#include <algorithm>
#include <variant>

#include "platform/base/uuid.h"

namespace vantrel {

namespace Schemas = Components::Schemas;

std::int64_t PartLayout::partCount(std::int64_t size) noexcept {
  // Rounds up without adding to `size`, which could overflow: 8,388,608 bytes give 1 part and
  // 8,388,609 give 2. Zero needs its own case, because -1 / kPartSize truncates to 0 and would
  // yield one part.
  return size <= 0 ? 0 : (size - 1) / kPartSize + 1;
}

std::int64_t PartLayout::length(std::int64_t size, std::int64_t n) noexcept {
  // For 8,388,609 bytes, part 2 starts at 8,388,608 and gets min(8,388,608, 1) = 1 byte. A part
  // number past the last one gives zero or a negative length.
  return std::min(kPartSize, size - offset(n));
}

const std::string& PendingUpload::targetItemID() const {
  // The explicit return type keeps the lambda from returning a copy. The reference points into
  // this entry and is valid only while its target stays unchanged.
  return std::visit([](const auto& target) -> const std::string& { return target.itemId; }, request.target);
}

bool PendingUpload::isReplacement() const noexcept {
  return std::holds_alternative<Schemas::Replacement>(request.target);
}

bool PendingUpload::matches(const Schemas::Item& item) const {
  if (item.kind != Schemas::Item::kindPayload::file) return false;
  if (!item.size || *item.size != request.size) return false;
  if (!item.contentVersionId || !Uuid::parse(*item.contentVersionId)) return false;
  if (item.id != targetItemID()) return false;
  if (const auto* replacement = std::get_if<Schemas::Replacement>(&request.target)) {
    // An item still at the base version has the right id, and may have the right size, but shows
    // the state before the replacement.
    return *item.contentVersionId != replacement->baseContentVersionId;
  }
  return true;
}

}  // namespace vantrel

namespace vantrel::json {

PendingUpload JsonCoding<PendingUpload>::decode(const Json& value, const Path& path) {
  requireObject(value, path);
  PendingUpload entry;
  entry.request = requiredMember<Components::Schemas::UploadRequest>(value, "request", path);
  entry.originalParent = requiredMember<std::string>(value, "originalParent", path);
  entry.originalName = requiredMember<std::string>(value, "originalName", path);
  entry.snapshot = requiredMember<std::string>(value, "snapshot", path);
  entry.uploadID = optionalMember<std::string>(value, "uploadID", path);
  entry.initiateKey = requiredMember<std::string>(value, "initiateKey", path);
  entry.finalizeKey = requiredMember<std::string>(value, "finalizeKey", path);
  entry.completedParts = requiredMember<std::vector<std::int64_t>>(value, "completedParts", path);
  entry.result = optionalMember<Components::Schemas::Item>(value, "result", path);
  entry.conflict = requiredMember<bool>(value, "conflict", path);
  return entry;
}

OrderedJson JsonCoding<PendingUpload>::encode(const PendingUpload& entry) {
  // The order of the assignments below is the order of the keys in the stored text.
  OrderedJson object = OrderedJson::object();
  object["request"] = encodeValue(entry.request);
  object["originalParent"] = entry.originalParent;
  object["originalName"] = entry.originalName;
  object["snapshot"] = entry.snapshot;
  if (entry.uploadID) object["uploadID"] = *entry.uploadID;
  object["initiateKey"] = entry.initiateKey;
  object["finalizeKey"] = entry.finalizeKey;
  object["completedParts"] = entry.completedParts;
  if (entry.result) object["result"] = encodeValue(*entry.result);
  object["conflict"] = entry.conflict;
  return object;
}

}  // namespace vantrel::json
