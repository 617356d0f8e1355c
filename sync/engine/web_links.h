// Addresses of one item for the user: its page on the service's website, and
// the check of a public share link the service hands out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/url.h"

namespace vantrel {

// "Set the Vantrel website origin for this build."
inline constexpr std::string_view kWebOriginMessage = "Set the Vantrel website origin for this build.";
// "Vantrel returned an invalid share URL."
inline constexpr std::string_view kShareURLMessage = "Vantrel returned an invalid share URL.";

// `origin` + "/workspaces/<workspace>/items/<item>".
//
// The origin must be present, parse as a URL, have a host, an empty path (a
// trailing "/" is refused), no query, fragment, user or password, and the
// scheme exactly "https"; a port is kept. Otherwise SyncError::configuration
// with kWebOriginMessage. Each id becomes one path segment: bytes outside
// A-Z a-z 0-9 "-" "." "_" "~" are percent-encoded, letters keep their case,
// so an id can never add a segment, a query or a fragment. An id "." or ".."
// (which would name another folder) throws URLError badURL.
Url webItemURL(const std::optional<std::string>& origin, std::string_view workspaceID, std::string_view itemID);

// `text` as a URL when it is present, parses, has the scheme exactly
// "https", a host, no user and no password, and a path beginning with "/s/";
// query, fragment and port may be anything and the text is kept unchanged.
// Otherwise SyncError::invalidResponse with kShareURLMessage.
Url checkedShareURL(const std::optional<std::string>& text);

}  // namespace vantrel
