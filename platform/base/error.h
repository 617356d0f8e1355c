// The platform error model every layer of Vantrel throws and inspects.
//
// Errors are exceptions. Each one can be seen as a platform error object: a
// domain, a code, a description and optional user info (named texts and an
// underlying error). The Linux stand-ins for the platform's error families keep
// the platform's well-known domain names and codes, because callers above the
// sync library (the extension's error mapping, the application's status line)
// decide by (domain, code), and some codes are part of what peers expect.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// Well-known error domains.
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";
inline constexpr std::string_view kCancellationErrorDomain = "Swift.CancellationError";
inline constexpr std::string_view kUnknownErrorDomain = "VantrelUnknownError";

// The inspectable form of any error: what `describeError` returns.
struct ErrorView {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  std::map<std::string, std::string> userInfo;
  std::shared_ptr<const ErrorView> underlying;  // null when there is none
};

// Base of every error the system defines. Immutable once thrown; safe to
// read from any thread.
class Error : public std::exception {
 public:
  Error(std::string domain, std::int64_t code, std::string description,
        std::map<std::string, std::string> userInfo = {},
        std::exception_ptr underlying = nullptr);

  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  const std::string& description() const noexcept { return description_; }
  const std::map<std::string, std::string>& userInfo() const noexcept { return userInfo_; }
  // The error this one wraps, or null.
  const std::exception_ptr& underlying() const noexcept { return underlying_; }

  // The description, so that an Error caught as std::exception still explains itself.
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string domain_;
  std::int64_t code_;
  std::string description_;
  std::map<std::string, std::string> userInfo_;
  std::exception_ptr underlying_;
};

// Errors of the Cocoa domain (file-system, coding and general errors).
class CocoaError : public Error {
 public:
  // The codes the system uses, with the platform's numbers.
  enum Code : std::int64_t {
    fileNoSuchFile = 4,
    fileReadUnknown = 256,
    fileReadNoPermission = 257,
    fileReadNoSuchFile = 260,
    fileWriteNoPermission = 513,
    fileWriteOutOfSpace = 640,
    fileWriteInvalidFileName = 642,
    userCancelled = 3072,
    featureUnsupported = 3328,
    // Text that is not JSON, as a JSON reader reports it.
    propertyListReadCorrupt = 3840,
    // The platform's "invalid reply" code, which the extension uses for a
    // failure it cannot classify: such an error carries the original as its
    // underlying error.
    xpcConnectionReplyInvalid = 4101,
    coderReadCorrupt = 4864,
    coderInvalidValue = 4866,
  };

  // An error with `code`'s fixed English description (describe()).
  explicit CocoaError(Code code, std::map<std::string, std::string> userInfo = {},
                      std::exception_ptr underlying = nullptr);
  // An error with a description of the caller's.
  CocoaError(std::int64_t code, std::string description,
             std::map<std::string, std::string> userInfo = {},
             std::exception_ptr underlying = nullptr);

  // The fixed English description of a code, written for the user (some
  // reach the user's screen); a generic text for a code outside `Code`.
  static std::string_view describe(std::int64_t code) noexcept;
};

// An errno value as a platform error: domain "NSPOSIXErrorDomain", code errno.
class POSIXError : public Error {
 public:
  explicit POSIXError(int errnoValue, std::string context = {});
  int errnoValue() const noexcept { return static_cast<int>(code()); }
};

// Thrown by a blocking operation whose std::stop_token was triggered. Never an
// offline error: callers that retry or fall back must let it through.
class CancellationError : public Error {
 public:
  CancellationError();
};

// The (domain, code, description, user info, underlying) view of any thrown
// value:
// - vantrel::Error: its own fields, the underlying error described recursively;
// - std::system_error / std::filesystem::filesystem_error of the generic or
//   system category: the POSIX domain with the errno value;
// - any other std::exception: kUnknownErrorDomain, code 0, what();
// - anything else: kUnknownErrorDomain, code 0, "Unknown error".
// A null pointer gives an empty view (empty domain).
ErrorView describeError(const std::exception_ptr& error);

// True when the thrown value is (or derives from) CancellationError.
bool isCancellation(const std::exception_ptr& error);

}  // namespace vantrel
