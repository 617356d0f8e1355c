// SyncError: the one error type of the sync library.
//
// Every layer of the library throws it for configuration faults, errors the
// service reports, answers that break the protocol, missing or rejected
// sign-in, expired enumeration positions and failed integrity checks. Its
// description is the user-facing text the application and the extension show.
//
// As a platform error object it has the domain "VantrelSync.SyncError", the
// case's position (0-7, the order of `SyncError::Case`) as its code, the
// description below, and no user info or underlying error.
//
// Values are immutable and safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "sync/foundation/schemas_error.h"

namespace vantrel {

inline constexpr std::string_view kSyncErrorDomain = "VantrelSync.SyncError";

class SyncError : public Error {
 public:
  // The cases, in their fixed order; the numeric value is the bridged code.
  enum class Case : int {
    configuration = 0,     // the build's configuration or local environment is unusable
    api = 1,               // the service (or a peer) refused a request
    invalidResponse = 2,   // an answer broke the protocol
    signInRequired = 3,    // no usable sign-in, a sign-out is pending, or the token was rejected twice
    expiredAnchor = 4,     // a stored enumeration position no longer matches the index
    invalidPage = 5,       // a page marker does not fit its enumeration
    integrity = 6,         // contents or a record failed a size, digest or consistency check
    signedURLExpired = 7,  // a signed storage URL was refused as expired
  };

  using ServiceCode = Components::Schemas::_Error::codePayload;

  // One factory per case. The message becomes the description unchanged (an
  // empty message gives an empty description).
  static SyncError configuration(std::string message);
  static SyncError api(int status, std::optional<ServiceCode> code, std::string message);
  static SyncError invalidResponse(std::string message);
  // The cases without payload carry fixed texts.
  static SyncError signInRequired();
  static SyncError expiredAnchor();
  static SyncError invalidPage();
  static SyncError integrity();
  static SyncError signedURLExpired();

  Case kind() const noexcept { return kind_; }

  // Payload of `api`; 0 for every other case.
  int status() const noexcept { return status_; }
  // The service's error code carried by `api` (which may itself be absent);
  // absent for every other case.
  const std::optional<ServiceCode>& serviceCode() const noexcept { return serviceCode_; }
  // The raw text of `serviceCode()` ("temporary_failure", ...), empty when absent.
  std::string serviceCodeText() const;
  // The message of `configuration`, `api` and `invalidResponse`; empty for
  // the other cases.
  const std::string& message() const noexcept { return message_; }

  // The user-facing text: the carried message, or the case's fixed text.
  // Never fails. Same as description().
  const std::string& errorDescription() const noexcept { return description(); }

  // Same case with equal payloads: status, code (an absent code equals only
  // an absent one) and message, messages compared by canonical equivalence.
  friend bool operator==(const SyncError& a, const SyncError& b);

 private:
  SyncError(Case kind, int status, std::optional<ServiceCode> code, std::string message,
            std::string description);
  static SyncError fixed(Case kind, const char* text);

  Case kind_;
  int status_;                               // api only
  std::optional<ServiceCode> serviceCode_;   // api only
  std::string message_;                      // configuration, api, invalidResponse
};

}  // namespace vantrel
