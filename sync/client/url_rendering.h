// Rendering parameter values into a request's path, query and header fields,
// and joining the rendered path to the server URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::http {

// Keeps the bytes A-Z, a-z, 0-9, "-", ".", "_" and "~" and writes every other
// byte of `value` as "%" and two upper-case hexadecimal digits: a space is
// "%20", "/" is "%2F", "é" is "%C3%A9". Used for path values, query names and
// values, and header parameter values, so a value never adds a path segment,
// a query item or a header line. "", "." and ".." pass unchanged: a caller
// that puts a value into a path must refuse those itself.
std::string percentEncode(std::string_view value);

// Appends the query item name=value, both percent-encoded, after "?" when
// `pathAndQuery` has no query yet, else after "&". An absent value appends
// nothing, not even the "?".
void appendQueryItem(std::string& pathAndQuery, std::string_view name,
                     const std::optional<std::string>& value);

// The URL a request is sent to: `serverURL` up to its query or fragment, its
// path followed by the path of `pathAndQuery` (one "/" between them when the
// server URL's path ends with "/"), then the query of `pathAndQuery`, if any.
// The server URL's own query and fragment are dropped.
//   joinURL("https://h/v1", "/me?x=1")  == "https://h/v1/me?x=1"
//   joinURL("https://h/v1/", "/me")     == "https://h/v1/me"
std::string joinURL(std::string_view serverURL, std::string_view pathAndQuery);

}  // namespace vantrel::http
