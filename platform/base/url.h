// A URL as text plus its RFC 3986 components.
//
// The original text is kept byte for byte and is what the system stores,
// compares and sends; the components come from one splitter and are only read.
// Nothing is normalised: scheme and host keep their case, an empty path stays
// empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

class Url {
 public:
  // Splits an absolute or relative URI reference (RFC 3986, section 3):
  //   scheme ":" ["//" [user [":" password] "@"] host [":" port]] path ["?" query] ["#" fragment]
  // Returns nothing when the text is not a URI reference: a bad scheme, a port
  // that is not decimal or above 65535, a bad percent escape, or a character
  // outside the URI set (spaces, control characters, non-ASCII bytes).
  static std::optional<Url> parse(std::string_view text);

  const std::string& text() const noexcept { return text_; }

  // Empty for a relative reference.
  const std::string& scheme() const noexcept { return scheme_; }
  // Percent-decoded. Absent when the part is not there at all; present and
  // possibly empty when its delimiter is ("https://@h" has an empty user).
  const std::optional<std::string>& user() const noexcept { return user_; }
  const std::optional<std::string>& password() const noexcept { return password_; }
  // As written (not decoded, case kept; an IP literal keeps its brackets).
  // Absent without an authority ("//"); empty for an empty one ("https:///v1").
  const std::optional<std::string>& host() const noexcept { return host_; }
  // Absent when not written, also for an empty port ("https://h:/").
  const std::optional<int>& port() const noexcept { return port_; }
  // The path, percent-decoded; and as written.
  const std::string& path() const noexcept { return path_; }
  const std::string& rawPath() const noexcept { return rawPath_; }
  // As written, without the "?" or "#". Absent when the delimiter is missing.
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  // Equality is equality of the original text.
  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  Url() = default;

  std::string text_;
  std::string scheme_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::string rawPath_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// `text` with its percent escapes decoded. Its escapes must be complete ("%"
// and two hexadecimal digits), as in every component of a parsed Url.
std::string percentDecode(std::string_view text);

}  // namespace vantrel
