// Errors the engine makes itself, and the test for a service refusal.
#pragma once

#include <cstdint>
#include <exception>

#include "platform/base/error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

// The Cocoa code of a write the user may not make.
inline constexpr std::int64_t kFileWriteNoPermission = 513;

// CocoaError 513 (fileWriteNoPermission) with empty user info.
CocoaError writeNoPermission();

// SyncError::invalidResponse of a reply that describes another item than
// the one the request named.
SyncError anotherItemAnswered();

// True when `error` is a SyncError::api carrying service code `code`,
// whatever its status.
bool isServiceError(const std::exception_ptr& error, SyncError::ServiceCode code);
bool isServiceError(const SyncError& error, SyncError::ServiceCode code) noexcept;

}  // namespace vantrel
