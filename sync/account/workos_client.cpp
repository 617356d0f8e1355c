/*
 * Exchanges a grant for tokens with one POST and repeats that exchange when a refresh meets a
 * passing failure. The reply goes to tokensFrom, which returns tokens or throws an error whose
 * type and code carry the verdict. The retry loop in refresh decides from that error alone, so the
 * status mapping also settles what gets sent again.
 */
#include "sync/account/workos_client.h"

#include <chrono>
#include <exception>
#include <utility>

#include "platform/base/url_error.h"
#include "sync/client/curl_transport.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using ServiceCode = SyncError::ServiceCode;

// Doubled after each failed attempt: 250 * (1 << 0) = 250 ms, then 250 * (1 << 1) = 500 ms.
constexpr std::chrono::milliseconds kFirstRetryWait{250};
// Counts the first attempt too, so at most two waits occur.
constexpr int kMaxAttempts = 3;

// A status added here also becomes one that refresh repeats, through temporary_failure.
bool isTemporaryStatus(int status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

// A 400 or 401 body that refuses the grant itself: {"code": "invalid_grant"}
// or {"error": "invalid_grant"}. Any other body, JSON or not, is no refusal.
bool refusesGrant(const http::Body& body) {
  if (!body) return false;
  // With exceptions off, malformed text gives a discarded value, which is no object and so no
  // refusal.
  const json::Json parsed = json::Json::parse(*body, nullptr, false);
  if (!parsed.is_object()) return false;
  for (const char* key : {"code", "error"}) {
    const auto found = parsed.find(key);
    // The type is tested first because get<std::string> throws on a non-string value.
    if (found != parsed.end() && found->is_string() && found->get<std::string>() == "invalid_grant") return true;
  }
  return false;
}

Tokens tokensFrom(const http::Reply& reply) {
  const int status = reply.response.status;
  // Tested first, or the last line would report it as "HTTP 0".
  if (status == 0) throw SyncError::invalidResponse("WorkOS returned an invalid response.");
  if (status == 200) return decodeTokens(reply.body ? std::string_view(*reply.body) : std::string_view());
  if (isTemporaryStatus(status)) {
    throw SyncError::api(status, ServiceCode::temporary_failure, "Sign-in service temporarily unavailable.");
  }
  // Status alone is not enough: a 401 with another error must not demand a new sign-in.
  if ((status == 400 || status == 401) && refusesGrant(reply.body)) throw SyncError::signInRequired();
  throw SyncError::invalidResponse("WorkOS could not complete authentication (HTTP " + std::to_string(status) + ").");
}

// Rethrows the stored exception to recover its type.
bool isRetryable(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SyncError& sync) {
    return sync.kind() == SyncError::Case::api && sync.serviceCode() == ServiceCode::temporary_failure;
  } catch (const URLError& url) {
    return url.urlCode() == URLError::timedOut || url.urlCode() == URLError::networkConnectionLost;
  } catch (...) {
    return false;
  }
}

}  // namespace

WorkOS::WorkOS(std::string clientID, AccountServices services)
    : clientID_(std::move(clientID)), services_(std::move(services)) {}

Tokens WorkOS::authenticate(std::map<std::string, std::string> grant, std::stop_token stop) const {
  grant["client_id"] = clientID_;
  json::OrderedJson body = json::OrderedJson::object();
  for (const auto& [key, value] : grant) body[key] = value;
  const http::Body encoded = http::makeBody(dumpSecretJSON(body));

  http::Request request{http::Method::POST, kTokenPath, {{"Content-Type", "application/json"}}};
  const http::CurlTransport transport(services_.signInSession);
  const http::Reply reply = transport.send(request, encoded, services_.signInServiceURL, "authenticate", stop);
  return tokensFrom(reply);
}

Tokens WorkOS::refresh(const std::string& refreshToken, std::stop_token stop) const {
  for (int attempt = 0;; ++attempt) {
    try {
      return authenticate({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}}, stop);
    } catch (...) {
      // The counter starts at 0, so the third failure has attempt 2 and leaves without a wait.
      if (attempt + 1 >= kMaxAttempts || !isRetryable(std::current_exception())) throw;
    }
    // Outside the try block, so a cancelled wait leaves the loop directly.
    services_.clock->sleepFor(kFirstRetryWait * (1 << attempt), stop);
  }
}

}  // namespace vantrel
