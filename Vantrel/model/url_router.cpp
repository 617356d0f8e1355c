#include "Vantrel/model/url_router.h"

#include "Vantrel/model/sign_in_request.h"
#include "sync/account/finder_reveal_link.h"

namespace vantrel {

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
    if (const auto link = Url::parse(url)) {
      companion_.setPendingReveal(*link);
      companion_.processPendingReveal();
    }
  }
}

}  // namespace vantrel
