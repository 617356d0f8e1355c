/*
 * Turns an error of any type into one the system can act on. finderError answers null itself and
 * hands the rest to map, which rethrows the error and sorts it by type; syncCode and apiCode then
 * pick the File Provider code of a SyncError. Where they find none, the error goes through
 * wrapped, the one path that writes to the log. The functions keep no state.
 */
#include "VantrelFileProvider/finder_error.h"

#include <optional>

#include "VantrelFileProvider/finder_log.h"
#include "platform/base/error.h"
#include "platform/base/url_error.h"
#include "platform/fileprovider/error.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

using ServiceCode = SyncError::ServiceCode;

std::exception_ptr fileProviderError(fp::Error::Code code) { return std::make_exception_ptr(fp::Error(code)); }

// The incoming error is logged here and kept as the underlying error, so its details survive
// behind the general message.
std::exception_ptr wrapped(const std::exception_ptr& error) {
  finder_log::operationFailed(error);
  return std::make_exception_ptr(
      CocoaError(CocoaError::xpcConnectionReplyInvalid, "The operation couldn’t be completed.", {}, error));
}

// The File Provider code of a service refusal; none for the refusals that
// are wrapped.
std::optional<fp::Error::Code> apiCode(const SyncError& error) {
  // Status comes before code: a 403 with not_found gives notAuthenticated, not noSuchItem.
  if (error.status() == 403) return fp::Error::notAuthenticated;
  // A refusal without a service code, such as a plain 500, has nothing to map and ends up wrapped.
  if (!error.serviceCode()) return std::nullopt;
  switch (*error.serviceCode()) {
    case ServiceCode::invalid_request:
    case ServiceCode::stale_base:
    case ServiceCode::idempotency_mismatch:
    case ServiceCode::invalid_move:
      return fp::Error::cannotSynchronize;
    case ServiceCode::not_found:
      return fp::Error::noSuchItem;
    case ServiceCode::name_collision:
      return fp::Error::filenameCollision;
    case ServiceCode::folder_not_empty:
      return fp::Error::directoryNotEmpty;
    case ServiceCode::temporary_failure:
      return fp::Error::serverUnreachable;
    default:
      return std::nullopt;
  }
}

// The File Provider code of a sync error; none for the cases that are wrapped.
std::optional<fp::Error::Code> syncCode(const SyncError& error) {
  switch (error.kind()) {
    case SyncError::Case::api:
      return apiCode(error);
    case SyncError::Case::signInRequired:
      return fp::Error::notAuthenticated;
    case SyncError::Case::expiredAnchor:
    case SyncError::Case::invalidPage:
      return fp::Error::syncAnchorExpired;
    case SyncError::Case::signedURLExpired:
      return fp::Error::serverUnreachable;
    case SyncError::Case::integrity:
    case SyncError::Case::configuration:
    case SyncError::Case::invalidResponse:
      return std::nullopt;
  }
  return std::nullopt;
}

// Handlers are tried from top to bottom. DecodingError must stay ahead of Error, because it
// belongs to the Cocoa domain and would otherwise pass through unlogged.
std::exception_ptr map(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DecodingError&) {
    return wrapped(error);
  } catch (const CancellationError&) {
    return userCancelledError();
  } catch (const URLError& urlError) {
    if (urlError.urlCode() == URLError::cancelled) return userCancelledError();
    return fileProviderError(fp::Error::serverUnreachable);
  } catch (const SyncError& syncError) {
    const auto code = syncCode(syncError);
    return code ? fileProviderError(*code) : wrapped(error);
  } catch (const Error& platformError) {
    const bool passes = platformError.domain() == fp::kErrorDomain || platformError.domain() == kCocoaErrorDomain;
    // Returning the same pointer keeps the error's user info and its exact type.
    return passes ? error : wrapped(error);
  } catch (...) {
    return wrapped(error);
  }
}

}  // namespace

// Any other exception type gives false. `error` must not be null, since rethrowing a null pointer
// is undefined.
bool isSyncError(const std::exception_ptr& error, SyncError::Case kind) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const SyncError& syncError) {
    return syncError.kind() == kind;
  } catch (...) {
    return false;
  }
}

std::exception_ptr userCancelledError() {
  return std::make_exception_ptr(CocoaError(CocoaError::userCancelled, "The operation was cancelled."));
}

std::exception_ptr finderError(const std::exception_ptr& error) noexcept {
  // map rethrows its argument, which needs a real exception, so null is answered first.
  if (!error) return nullptr;
  try {
    return map(error);
  } catch (...) {
    return std::current_exception();  // no memory for the mapped error
  }
}

}  // namespace vantrel
