// Tokens: the credentials of one sign-in, as the sign-in service hands them
// out and as the keychain item keeps them.
//
// JSON form (the body of a successful answer of the sign-in service and the
// data of the keychain item): {"access_token": text, "refresh_token": text,
// "user": AccountProfile}. Both token keys are required; "user" is left out
// when there is no profile, and a missing or null "user" reads as none; other
// keys are ignored. Written compact, keys in that order.
//
// The tokens are secrets: no error, log line or file outside the keychain
// ever carries them. Decoding errors name keys and JSON types only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "sync/account/account_profile.h"
#include "sync/foundation/json_coding.h"

namespace vantrel {

struct Tokens {
  // A JSON Web Token whose payload carries "exp".
  std::string accessToken;
  std::string refreshToken;
  std::optional<AccountProfile> profile;

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// The JSON text of `tokens`. Throws CocoaError coderInvalidValue when a text
// is not valid UTF-8.
std::string encodeTokens(const Tokens& tokens);

// The compact text of JSON that holds secrets. Throws CocoaError
// coderInvalidValue, which quotes nothing of the value, when a text is not
// valid UTF-8.
std::string dumpSecretJSON(const json::OrderedJson& value);

// Reads the JSON text of tokens. Throws DecodingError.
Tokens decodeTokens(std::string_view text);

// Whether the access token must be renewed before use: true unless it is a
// JSON Web Token (exactly three non-empty dot-separated parts; empty parts
// are dropped) whose base64url payload decodes to a JSON object with a
// numeric "exp" (seconds since 1970) that lies more than 30 seconds after
// `now`. A token that cannot be read is renewed. `now` defaults to the
// current time.
bool accessTokenNeedsRefresh(std::string_view accessToken,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace vantrel

namespace vantrel::json {

template <>
struct JsonCoding<Tokens> {
  static Tokens decode(const Json& value, const Path& path);
  static OrderedJson encode(const Tokens& tokens);
};

}  // namespace vantrel::json
