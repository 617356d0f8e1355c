#include "sync/engine/web_links.h"

#include "platform/base/url_error.h"
#include "sync/client/url_rendering.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

bool isUsableOrigin(const std::optional<Url>& origin) {
  return origin && origin->host() && !origin->host()->empty() && origin->rawPath().empty() &&
         !origin->query() && !origin->fragment() && !origin->user() && !origin->password() &&
         origin->scheme() == "https";
}

std::string segment(std::string_view id) {
  if (id == "." || id == "..") {
    throw URLError(URLError::badURL, {}, {{"NSDebugDescription", "An id cannot be a dot segment."}});
  }
  return http::percentEncode(id);
}

bool isUsableShareURL(const std::optional<Url>& url) {
  return url && url->scheme() == "https" && url->host() && !url->host()->empty() && !url->user() &&
         !url->password() && url->path().starts_with("/s/");
}

}  // namespace

Url webItemURL(const std::optional<std::string>& origin, std::string_view workspaceID, std::string_view itemID) {
  const std::optional<Url> parsed = origin ? Url::parse(*origin) : std::nullopt;
  if (!isUsableOrigin(parsed)) throw SyncError::configuration(std::string(kWebOriginMessage));
  const std::string text = parsed->text() + "/workspaces/" + segment(workspaceID) + "/items/" + segment(itemID);
  const std::optional<Url> url = Url::parse(text);
  if (!url) throw SyncError::configuration(std::string(kWebOriginMessage));
  return *url;
}

Url checkedShareURL(const std::optional<std::string>& text) {
  const std::optional<Url> url = text ? Url::parse(*text) : std::nullopt;
  if (!isUsableShareURL(url)) throw SyncError::invalidResponse(std::string(kShareURLMessage));
  return *url;
}

}  // namespace vantrel
