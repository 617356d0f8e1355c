/*
 * Builds the outgoing authorization URL and checks the callback that answers it, as free functions
 * that keep nothing between calls. A sign-in draws two values from randomSignInToken, a verifier
 * and a state. The state and the verifier's digest from signInCodeChallenge go into
 * authorizationURL, and the same state must later be passed to checkedCallbackCode with the URL
 * that came back. The caller therefore has to hold both values until the code is exchanged.
 */
#include "Vantrel/model/sign_in_request.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/url.h"
#include "sync/client/url_rendering.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

constexpr const char* kAuthorizePath = "/user_management/authorize";

// EVP_EncodeBlock writes padded base64 and a terminating NUL, hence the buffer of four characters
// per started group of three bytes, plus one. For 32 bytes that is 4 * 11 + 1 = 45; the call
// returns 44, and dropping the single "=" leaves 43.
std::string base64url(const unsigned char* bytes, std::size_t size) {
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
  // The returned length excludes the NUL, so this cuts it off; otherwise it would end up inside
  // the URL.
  text.resize(static_cast<std::size_t>(length));
  std::erase(text, '=');
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

struct QueryItem {
  std::string name;
  std::optional<std::string> value;  // none for an item without "="
};

// Splits at "&" and "=" before decoding, so an escaped "%26" or "%3D" stays part of its name or
// value. An empty query, or a trailing "&", yields an item with an empty name and no value,
// because the loop also runs when start equals the size.
std::vector<QueryItem> queryItems(std::string_view query) {
  std::vector<QueryItem> items;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view item = query.substr(start, end - start);
    const std::size_t equals = item.find('=');
    std::optional<std::string> value;
    // Only the first "=" separates: "a=b=c" has the value "b=c". "a=" has an empty value, while
    // "a" has none.
    if (equals != std::string_view::npos) value = percentDecode(item.substr(equals + 1));
    items.push_back({percentDecode(item.substr(0, equals)), std::move(value)});
    start = end + 1;
  }
  return items;
}

// The one item named `name`; none when there is not exactly one.
std::optional<QueryItem> onlyItem(const std::vector<QueryItem>& items, std::string_view name) {
  std::optional<QueryItem> found;
  for (const QueryItem& item : items) {
    if (item.name != name) continue;
    // A repeated name voids the first match too, even when both values are equal, so a caller
    // never has to choose between them.
    if (found) return std::nullopt;
    found = item;
  }
  return found;
}

SyncError invalidCallback() { return SyncError::invalidResponse("WorkOS returned an invalid sign-in callback."); }

}  // namespace

std::string lowerCaseScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char above 0x7F can have.
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

// getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
// continues after the bytes already filled and retries on EINTR.
std::string randomSignInToken() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t count = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw POSIXError(errno, "getrandom");
    filled += static_cast<std::size_t>(count);
  }
  return base64url(bytes.data(), bytes.size());
}

std::string signInCodeChallenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

std::string authorizationURL(const Settings& settings, std::string_view signInServiceURL, std::string_view state,
                             std::string_view challenge) {
  const std::optional<Url>& callback = settings.callback();
  if (!callback || callback->scheme().empty()) {
    throw SyncError::configuration("The WorkOS callback is unavailable.");
  }
  const std::pair<std::string_view, std::string_view> items[] = {
      {"client_id", settings.clientID()}, {"response_type", "code"},       {"provider", "authkit"},
      {"screen_hint", "sign-in"},         {"redirect_uri", callback->text()}, {"state", state},
      {"code_challenge", challenge},      {"code_challenge_method", "S256"},
  };
  std::string url = std::string(signInServiceURL) + kAuthorizePath;
  char separator = '?';
  for (const auto& [name, value] : items) {
    url += separator;
    url += std::string(name) + "=" + http::percentEncode(value);
    separator = '&';
  }
  // The service URL is joined unchecked above, so the whole result is checked here: it must parse,
  // use https and name a host.
  const auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme() != "https" || !parsed->host() || parsed->host()->empty()) {
    throw SyncError::configuration("Invalid WorkOS sign-in URL.");
  }
  return url;
}

std::string checkedCallbackCode(std::string_view callback, const Settings& settings, std::string_view state) {
  const std::optional<Url>& configured = settings.callback();
  const auto parsed = Url::parse(callback);
  if (!configured || !parsed) throw invalidCallback();
  const std::size_t queryStart = callback.find('?');
  const std::size_t fragmentStart = callback.find('#');
  std::string withoutQuery(callback.substr(0, std::min(queryStart, fragmentStart)));
  if (fragmentStart != std::string_view::npos) withoutQuery += callback.substr(fragmentStart);
  if (withoutQuery != configured->text()) throw invalidCallback();

  // Url::parse refused malformed escapes, so the query decodes.
  const std::vector<QueryItem> items = parsed->query() ? queryItems(*parsed->query()) : std::vector<QueryItem>{};
  const auto sentState = onlyItem(items, "state");
  // The value is an optional, so a bare "state" without "=" differs from every expected state,
  // even an empty one.
  if (!sentState || sentState->value != state) throw invalidCallback();
  const auto code = onlyItem(items, "code");
  if (!code || !code->value || code->value->empty()) throw invalidCallback();
  return *code->value;
}

}  // namespace vantrel
