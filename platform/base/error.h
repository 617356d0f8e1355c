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

// Errors of the Cocoa domain (file-system and coding errors).
class CocoaError : public Error {
 public:
  // The codes the system uses.
  enum Code : std::int64_t {
    fileWriteInvalidFileName = 642,
    executableLoad = 4101,  // general failure that carries the original as its underlying error
    coderReadCorrupt = 4864,
    coderInvalidValue = 4866,
  };
  CocoaError(std::int64_t code, std::string description,
             std::map<std::string, std::string> userInfo = {},
             std::exception_ptr underlying = nullptr);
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
