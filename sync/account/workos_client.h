// WorkOS: the client of the sign-in service's token endpoint, the only code
// that talks to it. It turns an authorization code into tokens and renews
// tokens with a refresh token.
//
// Each attempt is one POST of a flat JSON object of texts (the grant's fields
// and "client_id"; no client secret exists) to "/user_management/authenticate"
// on the sign-in service's host, sent on the services' sign-in session (no
// redirects, no cookies, TLS verified; 5 s without traffic or 6 s in all end
// it as URLError timedOut). Request bodies hold codes, verifiers and refresh
// tokens: they are never logged and never enter an error.
//
// Holds no state besides its configuration; any number of threads may use
// one value at once.
#pragma once

#include <map>
#include <stop_token>
#include <string>

#include "sync/account/account_services.h"
#include "sync/account/tokens.h"

namespace vantrel {

class WorkOS {
 public:
  // The endpoint's path on the sign-in service's host.
  static constexpr const char* kTokenPath = "/user_management/authenticate";

  // `clientID` is the public client identifier (Settings::clientID).
  WorkOS(std::string clientID, AccountServices services);

  const std::string& clientID() const noexcept { return clientID_; }

  // One attempt, no retry: sends `grant` with "client_id" set to clientID()
  // (replacing any value it has) and maps the answer:
  // - 200: the body read as Tokens (its DecodingError is thrown);
  // - 408, 429, 500, 502, 503, 504: SyncError::api(status, temporary_failure,
  //   "Sign-in service temporarily unavailable.");
  // - 400 or 401 whose JSON body is an object with "code", or else "error",
  //   equal to "invalid_grant": SyncError::signInRequired;
  // - no status at all: SyncError::invalidResponse "WorkOS returned an
  //   invalid response.";
  // - any other status (a redirect included, which is never followed):
  //   SyncError::invalidResponse "WorkOS could not complete authentication
  //   (HTTP <status>).".
  // Transfer failures are thrown as the transport reports them (URLError,
  // CancellationError).
  Tokens authenticate(std::map<std::string, std::string> grant, std::stop_token stop) const;

  // The refresh grant with `refreshToken`, in up to three attempts: after a
  // failed attempt that is retryable (SyncError::api with the code
  // temporary_failure, URLError timedOut or networkConnectionLost) it waits
  // 250 ms, then 500 ms, on the services' clock and tries again. Other errors,
  // and the third failure, are thrown unchanged; a stop requested during a
  // wait throws CancellationError.
  Tokens refresh(const std::string& refreshToken, std::stop_token stop) const;

 private:
  std::string clientID_;
  AccountServices services_;
};

}  // namespace vantrel
