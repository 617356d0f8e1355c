/*
 * Builds request URLs by plain byte and string operations: appendQueryItem encodes through
 * percentEncode, while joinURL copies its inputs as they stand and so expects text already
 * encoded.
 */
#include "sync/client/url_rendering.h"

namespace vantrel::http {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (const char c : value) {
    // Plain char may be signed: without the cast, a byte such as 0xC3 could be negative and index
    // before kHex. As 195 it gives digits 12 and 3, "C3".
    const auto byte = static_cast<unsigned char>(c);
    if (isUnreserved(byte)) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

void appendQueryItem(std::string& pathAndQuery, std::string_view name,
                     const std::optional<std::string>& value) {
  if (!value) return;
  pathAndQuery += pathAndQuery.find('?') == std::string::npos ? '?' : '&';
  pathAndQuery += percentEncode(name);
  pathAndQuery += '=';
  pathAndQuery += percentEncode(*value);
}

std::string joinURL(std::string_view serverURL, std::string_view pathAndQuery) {
  // With neither mark present, find_first_of gives npos and substr keeps the whole text.
  std::string url(serverURL.substr(0, serverURL.find_first_of("?#")));
  if (!url.empty() && url.back() == '/' && pathAndQuery.starts_with('/')) {
    pathAndQuery.remove_prefix(1);
  }
  url += pathAndQuery;
  return url;
}

}  // namespace vantrel::http
