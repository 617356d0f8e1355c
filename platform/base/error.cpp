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

CocoaError::CocoaError(std::int64_t code, std::string description,
                       std::map<std::string, std::string> userInfo, std::exception_ptr underlying)
    : Error(std::string(kCocoaErrorDomain), code, std::move(description), std::move(userInfo),
            std::move(underlying)) {}

namespace {

std::string posixDescription(int errnoValue, const std::string& context) {
  std::string text = std::strerror(errnoValue);
  return context.empty() ? text : context + ": " + text;
}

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
    ErrorView view{e.domain(), e.code(), e.description(), e.userInfo(), nullptr};
    if (e.underlying()) view.underlying = std::make_shared<ErrorView>(describeError(e.underlying()));
    return view;
  } catch (const std::system_error& e) {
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
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vantrel
