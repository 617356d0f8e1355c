#include "Vantrel/model/url_router.h"

#include "Vantrel/model/sign_in_request.h"
#include "platform/base/percent_encode.h"
#include "sync/account/finder_reveal_link.h"

namespace vantrel {

namespace {

// `url` as a URL: as written when it is one, else with every byte after its
// scheme but the unreserved ones and "/" escaped. No reveal link contains an
// escape, so such a text is refused as an invalid link when it is processed.
std::optional<Url> asURL(const std::string& url) {
  if (auto parsed = Url::parse(url)) return parsed;
  const std::size_t colon = url.find(':');
  return Url::parse(url.substr(0, colon + 1) + percentEncode(std::string_view(url).substr(colon + 1), true));
}

}  // namespace

void UrlRouter::open(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) open(url);
}

void UrlRouter::open(const std::string& url) {
  requireMainThread("UrlRouter::open");
  const std::string scheme = lowerCaseScheme(url);
  if (scheme.empty()) return;
  const auto& settings = companion_.settings();
  if (settings && settings->callback() && scheme == lowerCaseScheme(settings->callback()->scheme() + ":")) {
    companion_.browser().deliverCallback(url);
    return;
  }
  if (scheme == FinderRevealLink::scheme) {
    if (const auto link = asURL(url)) {
      companion_.setPendingReveal(*link);
      companion_.processPendingReveal();
    }
  }
}

}  // namespace vantrel
