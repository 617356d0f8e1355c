#include "sync/account/tokens.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace vantrel {
namespace {

// How long before its expiry an access token is renewed.
constexpr double kExpiryMarginSeconds = 30;

// The value of a standard Base64 digit, or -1.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard Base64: a length that is a multiple of four, digits only,
// and at most two "=" at the very end. Anything else gives none.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view digits = text.substr(0, text.size() - padding);
  std::string bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : digits) {
    const int value = base64Digit(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return bytes;
}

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
  payload.append((4 - payload.size() % 4) % 4, '=');
  const std::optional<std::string> bytes = decodeBase64(payload);
  if (!bytes) return std::nullopt;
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
  OrderedJson object = OrderedJson::object();
  object["access_token"] = tokens.accessToken;
  object["refresh_token"] = tokens.refreshToken;
  if (tokens.profile) object["user"] = JsonCoding<AccountProfile>::encode(*tokens.profile);
  return object;
}

}  // namespace vantrel::json
