/*
 * Derives a display name and initials from a profile's optional names, and converts the profile to
 * and from JSON. Both derived texts start from the same list of trimmed, non-blank name parts, so
 * they agree on what counts as a name.
 */
#include "sync/account/account_profile.h"

#include <string_view>
#include <vector>

#include "sync/foundation/text.h"

namespace vantrel {
namespace {

// The first and last names that are not blank, trimmed of white space and
// line breaks.
std::vector<std::string_view> nameParts(const AccountProfile& profile) {
  // The views point into the profile's own strings, so the profile must outlive them unchanged.
  std::vector<std::string_view> parts;
  for (const auto* part : {&profile.firstName, &profile.lastName}) {
    if (!*part) continue;
    const std::string_view trimmed = text::trimmed(**part);
    if (!trimmed.empty()) parts.push_back(trimmed);
  }
  return parts;
}

// The first character (extended grapheme cluster) of `text` in upper case;
// nothing for an empty text.
std::string initialOf(std::string_view text) {
  // Working on clusters keeps a letter and its combining accent together, where taking the first
  // byte could split a character.
  const std::vector<std::string_view> clusters = text::graphemeClusters(text);
  return clusters.empty() ? std::string() : text::upperCased(clusters.front());
}

}  // namespace

std::string AccountProfile::name() const {
  std::string joined;
  for (const std::string_view part : nameParts(*this)) {
    // A space goes in only after an earlier part, so a blank first name leaves none in front.
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  return joined;
}

std::string AccountProfile::initials() const {
  const std::vector<std::string_view> parts = nameParts(*this);
  // The e-mail address counts only when both names are missing or blank; "Ada" and "Lovelace" give
  // "AL".
  if (parts.empty()) return initialOf(email);
  std::string result;
  for (const std::string_view part : parts) result += initialOf(part);
  return result;
}

}  // namespace vantrel

namespace vantrel::json {

std::optional<std::string> optionalText(const Json& object, std::string_view key, const Path& path) {
  const Json* value = member(object, key);
  if (!value || value->is_null()) return std::nullopt;
  return JsonCoding<std::string>::decode(*value, path.key(key));
}

std::string requiredText(const Json& object, std::string_view key, const Path& path) {
  const Json* value = member(object, key);
  // Only a missing key is handled here; a null goes on to decodeValue, which reports it as
  // valueNotFound.
  if (!value) throwKeyNotFound(path, key);
  return decodeValue<std::string>(*value, path.key(key));
}

AccountProfile JsonCoding<AccountProfile>::decode(const Json& value, const Path& path) {
  requireObject(value, path);
  AccountProfile profile;
  profile.firstName = optionalText(value, "first_name", path);
  profile.lastName = optionalText(value, "last_name", path);
  profile.email = requiredText(value, "email", path);
  profile.pictureURL = optionalText(value, "profile_picture_url", path);
  return profile;
}

OrderedJson JsonCoding<AccountProfile>::encode(const AccountProfile& profile) {
  // Members are written in insertion order, and absent ones are left out rather than written as
  // null.
  OrderedJson object = OrderedJson::object();
  if (profile.firstName) object["first_name"] = *profile.firstName;
  if (profile.lastName) object["last_name"] = *profile.lastName;
  object["email"] = profile.email;
  if (profile.pictureURL) object["profile_picture_url"] = *profile.pictureURL;
  return object;
}

}  // namespace vantrel::json
