#include "sync/account/account_profile.h"

#include <utf8proc.h>

#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {
namespace {

using CodePoints = std::vector<utf8proc_int32_t>;

// The code points of `text`; the profile's texts come from JSON, so they are
// valid UTF-8, and a malformed byte is skipped rather than failing a display.
CodePoints decodeUtf8(std::string_view text) {
  CodePoints points;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t offset = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (offset < size) {
    utf8proc_int32_t point = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + offset, size - offset, &point);
    if (length <= 0) {
      ++offset;
      continue;
    }
    points.push_back(point);
    offset += length;
  }
  return points;
}

void appendUtf8(std::string& text, utf8proc_int32_t point) {
  utf8proc_uint8_t buffer[4];
  const utf8proc_ssize_t length = utf8proc_encode_char(point, buffer);
  text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// White space and line breaks: the separators (Zs, Zl, Zp), U+0009 to U+000D
// and U+0085.
bool isSpaceOrLineBreak(utf8proc_int32_t point) {
  if ((point >= 0x09 && point <= 0x0D) || point == 0x85) return true;
  switch (utf8proc_category(point)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

CodePoints trimmed(const CodePoints& points) {
  std::size_t first = 0;
  std::size_t end = points.size();
  while (first < end && isSpaceOrLineBreak(points[first])) ++first;
  while (end > first && isSpaceOrLineBreak(points[end - 1])) --end;
  return CodePoints(points.begin() + static_cast<std::ptrdiff_t>(first),
                    points.begin() + static_cast<std::ptrdiff_t>(end));
}

std::vector<CodePoints> nameParts(const AccountProfile& profile) {
  std::vector<CodePoints> parts;
  for (const auto* part : {&profile.firstName, &profile.lastName}) {
    if (!*part) continue;
    CodePoints points = trimmed(decodeUtf8(**part));
    if (!points.empty()) parts.push_back(std::move(points));
  }
  return parts;
}

// The first extended grapheme cluster of `points` (which is not empty).
CodePoints firstCharacter(const CodePoints& points) {
  CodePoints character{points.front()};
  utf8proc_int32_t state = 0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (utf8proc_grapheme_break_stateful(points[i - 1], points[i], &state)) break;
    character.push_back(points[i]);
  }
  return character;
}

// Upper case as a person writes initials: the simple mapping of each code
// point, except the letters whose capital form is two letters.
void appendUpperCased(std::string& text, const CodePoints& points) {
  static constexpr std::pair<utf8proc_int32_t, std::string_view> kExpanding[] = {
      {0x00DF, "SS"}, {0xFB00, "FF"}, {0xFB01, "FI"}, {0xFB02, "FL"}, {0xFB03, "FFI"},
      {0xFB04, "FFL"}, {0xFB05, "ST"}, {0xFB06, "ST"},
  };
  for (const utf8proc_int32_t point : points) {
    bool expanded = false;
    for (const auto& [letter, capitals] : kExpanding) {
      if (letter == point) {
        text += capitals;
        expanded = true;
        break;
      }
    }
    if (!expanded) appendUtf8(text, utf8proc_toupper(point));
  }
}

std::string encodeUtf8(const CodePoints& points) {
  std::string text;
  for (const utf8proc_int32_t point : points) appendUtf8(text, point);
  return text;
}

}  // namespace

std::string AccountProfile::name() const {
  std::string joined;
  for (const CodePoints& part : nameParts(*this)) {
    if (!joined.empty()) joined += ' ';
    joined += encodeUtf8(part);
  }
  return joined;
}

std::string AccountProfile::initials() const {
  std::string result;
  const std::vector<CodePoints> parts = nameParts(*this);
  if (parts.empty()) {
    const CodePoints address = decodeUtf8(email);
    if (!address.empty()) appendUpperCased(result, firstCharacter(address));
    return result;
  }
  for (const CodePoints& part : parts) appendUpperCased(result, firstCharacter(part));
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
  OrderedJson object = OrderedJson::object();
  if (profile.firstName) object["first_name"] = *profile.firstName;
  if (profile.lastName) object["last_name"] = *profile.lastName;
  object["email"] = profile.email;
  if (profile.pictureURL) object["profile_picture_url"] = *profile.pictureURL;
  return object;
}

}  // namespace vantrel::json
