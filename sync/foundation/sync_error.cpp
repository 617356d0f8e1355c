/*
 * Creates all sync errors through one private constructor, which passes the domain, code and
 * description to the Error base and keeps the payload for comparison. Three factories take the
 * caller's message and use it as both payload and description. The remaining five go through fixed
 * and carry no payload.
 */
#include "sync/foundation/sync_error.h"

#include <utility>

#include "sync/foundation/json_coding.h"
#include "sync/foundation/text.h"

namespace vantrel {

// The case's number becomes the error code, for example 6 for integrity, so reordering the cases
// would change the codes.
SyncError::SyncError(Case kind, int status, std::optional<ServiceCode> code, std::string message,
                     std::string description)
    : Error(std::string(kSyncErrorDomain), static_cast<int>(kind), std::move(description)),
      kind_(kind),
      status_(status),
      serviceCode_(code),
      message_(std::move(message)) {}

// The text becomes the description only; message() stays empty for these cases.
SyncError SyncError::fixed(Case kind, const char* text) {
  return SyncError(kind, 0, std::nullopt, {}, text);
}

SyncError SyncError::configuration(std::string message) {
  return SyncError(Case::configuration, 0, std::nullopt, message, message);
}

SyncError SyncError::api(int status, std::optional<ServiceCode> code, std::string message) {
  return SyncError(Case::api, status, code, message, message);
}

SyncError SyncError::invalidResponse(std::string message) {
  return SyncError(Case::invalidResponse, 0, std::nullopt, message, message);
}

SyncError SyncError::signInRequired() { return fixed(Case::signInRequired, "Sign in to Vantrel."); }

SyncError SyncError::expiredAnchor() {
  return fixed(Case::expiredAnchor, "The workspace needs to be enumerated again.");
}

SyncError SyncError::invalidPage() { return fixed(Case::invalidPage, "The workspace page expired."); }

SyncError SyncError::integrity() {
  return fixed(Case::integrity,
               "The transferred file did not match the expected size and checksum.");
}

SyncError SyncError::signedURLExpired() {
  return fixed(Case::signedURLExpired, "The transfer URL expired.");
}

std::string SyncError::serviceCodeText() const {
  if (!serviceCode_) return {};
  return std::string(json::rawValue(*serviceCode_));
}

// The description is left out because the kind and the message already determine it.
bool operator==(const SyncError& a, const SyncError& b) {
  return a.kind_ == b.kind_ && a.status_ == b.status_ && a.serviceCode_ == b.serviceCode_ &&
         text::equal(a.message_, b.message_);
}

}  // namespace vantrel
