/*
 * Builds the error classes and turns whatever was thrown into a plain ErrorView. The derived
 * constructors settle the domain and text, then hand them to Error, which keeps them.
 * describeError and isCancellation go the other way: they rethrow the stored exception and let
 * catch clauses sort it by type. Wrapped errors are followed recursively, so one view holds the
 * whole chain.
 */
#include "platform/base/error.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace vantrel {

Error::Error(std::string domain, std::int64_t code, std::string description,
             std::map<std::string, std::string> userInfo, std::exception_ptr underlying)
    : domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)),
      userInfo_(std::move(userInfo)),
      underlying_(std::move(underlying)) {}

CocoaError::CocoaError(Code code, std::map<std::string, std::string> userInfo,
                       std::exception_ptr underlying)
    : CocoaError(code, std::string(describe(code)), std::move(userInfo), std::move(underlying)) {}

// Takes a plain integer so that numbers outside Code reach the default text. The views point to
// string literals, so they stay valid for the life of the program.
std::string_view CocoaError::describe(std::int64_t code) noexcept {
  switch (code) {
    case fileNoSuchFile:
      return "The file doesn't exist.";
    case fileReadUnknown:
      return "The file couldn't be opened.";
    case fileReadNoPermission:
      return "The file couldn't be opened because you don't have permission to view it.";
    case fileReadNoSuchFile:
      return "The file couldn't be opened because there is no such file.";
    case fileWriteNoPermission:
      return "You don't have permission to save the file.";
    case fileWriteOutOfSpace:
      return "The file couldn't be saved because there isn't enough space.";
    case fileWriteInvalidFileName:
      return "The file name is invalid.";
    case userCancelled:
      return "The operation was cancelled.";
    case featureUnsupported:
      return "The requested operation is not supported.";
    case xpcConnectionReplyInvalid:
      return "The operation couldn't be completed because of an unexpected error.";
    // These two codes share one text; only the code tells them apart.
    case propertyListReadCorrupt:
    case coderReadCorrupt:
      return "The data couldn't be read because it isn't in the correct format.";
    case coderInvalidValue:
      return "The data couldn't be written because it isn't in the correct format.";
    default:
      return "The operation couldn't be completed.";
  }
}

CocoaError::CocoaError(std::int64_t code, std::string description,
                       std::map<std::string, std::string> userInfo, std::exception_ptr underlying)
    : Error(std::string(kCocoaErrorDomain), code, std::move(description), std::move(userInfo),
            std::move(underlying)) {}

namespace {

std::string posixDescription(int errnoValue, const std::string& context) {
  // Copied at once, because a later strerror call may overwrite the text it points to.
  std::string text = std::strerror(errnoValue);
  return context.empty() ? text : context + ": " + text;
}

// On Linux both categories carry errno values. Numbers of other categories have their own meaning
// and must not be passed off as POSIX codes.
bool isPOSIXCategory(const std::error_category& category) {
  return category == std::generic_category() || category == std::system_category();
}

}  // namespace

POSIXError::POSIXError(int errnoValue, std::string context)
    : Error(std::string(kPOSIXErrorDomain), errnoValue, posixDescription(errnoValue, context)) {}

CancellationError::CancellationError()
    : Error(std::string(kCancellationErrorDomain), 1, "The operation was cancelled.") {}

ErrorView describeError(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    // Error derives from std::exception, so its clause must come before that one, or domain, code
    // and user info would be lost.
    ErrorView view{e.domain(), e.code(), e.description(), e.userInfo(), nullptr};
    // The check keeps the pointer null at the end of the chain; without it the last error would
    // seem to wrap an empty view.
    if (e.underlying()) view.underlying = std::make_shared<ErrorView>(describeError(e.underlying()));
    return view;
  } catch (const std::system_error& e) {
    // std::filesystem::filesystem_error derives from std::system_error and so is handled here too.
    if (isPOSIXCategory(e.code().category())) {
      return {std::string(kPOSIXErrorDomain), e.code().value(), e.what(), {}, nullptr};
    }
    return {std::string(kUnknownErrorDomain), e.code().value(), e.what(), {}, nullptr};
  } catch (const std::exception& e) {
    return {std::string(kUnknownErrorDomain), 0, e.what(), {}, nullptr};
  } catch (...) {
    return {std::string(kUnknownErrorDomain), 0, "Unknown error", {}, nullptr};
  }
}

bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    // The type decides, not the code: a CocoaError with userCancelled has the same description but
    // gives false.
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vantrel
