// AccountProfile: the signed-in user's profile as the sign-in service returns
// it with the tokens. It travels inside Tokens (the keychain item) and is what
// the settings window shows: name, e-mail address, initials and photo.
//
// JSON form (the "user" member of the tokens): an object with "first_name",
// "last_name", "email" and "profile_picture_url". "email" is required and
// always written; the other three may be absent or null when reading and are
// left out when absent. Members this record does not know are ignored, since
// the sign-in service sends many more about its user.
//
// A plain value, safe to copy and share between threads.
#pragma once

#include <optional>
#include <string>

#include "sync/foundation/json_coding.h"

namespace vantrel {

struct AccountProfile {
  std::optional<std::string> firstName;
  std::optional<std::string> lastName;
  std::string email;
  // An address of a picture of the user, exactly as the sign-in service gave it.
  std::optional<std::string> pictureURL;

  // The name parts (first, then last name, each trimmed of white space and
  // line breaks, empty ones dropped) joined with one space; "" without any.
  std::string name() const;

  // The first user-perceived character of each name part, upper-cased; with
  // no name part, the upper-cased first character of the e-mail address; ""
  // when that is empty too.
  std::string initials() const;

  friend bool operator==(const AccountProfile&, const AccountProfile&) = default;
};

}  // namespace vantrel

namespace vantrel::json {

template <>
struct JsonCoding<AccountProfile> {
  // Throws DecodingError (keyNotFound for a missing "email", typeMismatch for
  // a member of the wrong type).
  static AccountProfile decode(const Json& value, const Path& path);
  static OrderedJson encode(const AccountProfile& profile);
};

// The optional text under `key` of `object`: none when the key is missing or
// null. Throws DecodingError typeMismatch for any other non-text value.
std::optional<std::string> optionalText(const Json& object, std::string_view key, const Path& path);

// The text under `key` of `object`. Throws DecodingError keyNotFound,
// valueNotFound or typeMismatch.
std::string requiredText(const Json& object, std::string_view key, const Path& path);

}  // namespace vantrel::json
