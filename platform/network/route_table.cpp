/*
 * Joins routes to links by index, collects the names of the usable ones and derives the status
 * last, from whether any name remains.
 */
#include "platform/network/route_table.h"

#include <algorithm>

namespace vantrel::network {

const char* pathStatusName(PathStatus status) noexcept {
  return status == PathStatus::satisfied ? "satisfied" : "unsatisfied";
}

namespace {

// The result points into `links`. Null covers an index that is not listed as well as a link that
// is down or a loopback.
const LinkState* usableLink(const std::vector<LinkState>& links, int index) {
  const auto found = std::find_if(links.begin(), links.end(), [&](const LinkState& link) { return link.index == index; });
  if (found == links.end() || !found->up || found->loopback) return nullptr;
  return &*found;
}

}  // namespace

Path pathFrom(const std::vector<LinkState>& links, const std::vector<DefaultRoute>& routes) {
  Path path;
  for (const DefaultRoute& route : routes) {
    for (const int index : route.outputLinks) {
      const LinkState* link = usableLink(links, index);
      if (link == nullptr) continue;
      path.interfaces.push_back(link->name);
      (route.family == AddressFamily::ipv4 ? path.supportsIPv4 : path.supportsIPv6) = true;
    }
  }
  // std::unique drops only adjacent duplicates, so the sort must come first; it also keeps the
  // order of the routes from making equal paths differ.
  std::sort(path.interfaces.begin(), path.interfaces.end());
  path.interfaces.erase(std::unique(path.interfaces.begin(), path.interfaces.end()), path.interfaces.end());
  path.status = path.interfaces.empty() ? PathStatus::unsatisfied : PathStatus::satisfied;
  return path;
}

}  // namespace vantrel::network
