/*
 * Decides when an access token is due for renewal and converts tokens to JSON text and back. The
 * renewal check takes the expiry from the token's payload, leaving header and signature undecoded,
 * and treats whatever it cannot read as due. Both directions of the conversion run through
 * JsonCoding<Tokens>, which hands the profile to its own coding. Writing ends in dumpSecretJSON,
 * so a failure there reports a fixed text instead of the tokens.
 */
#include "sync/account/tokens.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/base/base64.h"
#include "platform/base/error.h"

namespace vantrel {
namespace {

// How long before its expiry an access token is renewed.
constexpr double kExpiryMarginSeconds = 30;

// The parts are views into `token` and must not outlive its text. "a..b.c" gives a, b and c.
std::vector<std::string_view> nonEmptyParts(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= token.size()) {
    const std::size_t dot = token.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? token.size() : dot;
    if (end > start) parts.push_back(token.substr(start, end - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The payload's "exp", when the token is a readable JSON Web Token.
std::optional<double> expiry(std::string_view accessToken) {
  const std::vector<std::string_view> parts = nonEmptyParts(accessToken);
  if (parts.size() != 3) return std::nullopt;
  std::string payload(parts[1]);
  for (char& c : payload) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Completes the last group of four: 34 digits get "==", 36 get nothing, and a payload that
  // arrives padded is left as it is. A remainder of 1 would get "===", which does not decode.
  payload.append((4 - payload.size() % 4) % 4, '=');
  // Read as the token's readers do: bits of the last group that belong to
  // no byte are not checked.
  const std::optional<Bytes> bytes = base64::decode(payload, base64::UnusedBits::ignored);
  if (!bytes) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, which the object check
  // below turns away.
  const json::Json claims = json::Json::parse(*bytes, nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  const auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return std::nullopt;
  return exp->get<double>();
}

}  // namespace

bool accessTokenNeedsRefresh(std::string_view accessToken, std::chrono::system_clock::time_point now) {
  const std::optional<double> exp = expiry(accessToken);
  if (!exp) return true;
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  // The comparison is strict: at 1700000000 an exp of 1700000030 still passes, while 1700000029 is
  // renewed.
  return seconds + kExpiryMarginSeconds > *exp;
}

std::string dumpSecretJSON(const json::OrderedJson& value) {
  try {
    return json::dumpCompact(value);
  } catch (const json::OrderedJson::exception&) {
    // nlohmann's message quotes the offending byte.
    throw CocoaError(CocoaError::coderInvalidValue, "The data could not be written as JSON.");
  }
}

std::string encodeTokens(const Tokens& tokens) { return dumpSecretJSON(json::encode(tokens)); }

Tokens decodeTokens(std::string_view text) { return json::decode<Tokens>(text); }

}  // namespace vantrel

namespace vantrel::json {

Tokens JsonCoding<Tokens>::decode(const Json& value, const Path& path) {
  requireObject(value, path);
  Tokens tokens;
  tokens.accessToken = requiredText(value, "access_token", path);
  tokens.refreshToken = requiredText(value, "refresh_token", path);
  if (const Json* user = member(value, "user"); user && !user->is_null()) {
    tokens.profile = JsonCoding<AccountProfile>::decode(*user, path.key("user"));
  }
  return tokens;
}

OrderedJson JsonCoding<Tokens>::encode(const Tokens& tokens) {
  // Insertion order is kept, so the order of these assignments is the order of the keys in the
  // text.
  OrderedJson object = OrderedJson::object();
  object["access_token"] = tokens.accessToken;
  object["refresh_token"] = tokens.refreshToken;
  if (tokens.profile) object["user"] = JsonCoding<AccountProfile>::encode(*tokens.profile);
  return object;
}

}  // namespace vantrel::json
