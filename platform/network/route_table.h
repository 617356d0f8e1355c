// The kernel's links and default routes as the path monitor reads them, and
// the rule that turns them into a Path.
#pragma once

#include <string>
#include <vector>

#include "platform/network/path_monitor.h"

namespace vantrel::network {

struct LinkState {
  int index = 0;
  std::string name;
  bool up = false;        // administratively up and its carrier is present
  bool loopback = false;
};

enum class AddressFamily { ipv4, ipv6 };

// A route of the main table towards every destination (prefix length 0).
struct DefaultRoute {
  AddressFamily family = AddressFamily::ipv4;
  // The links the route leaves through: one, or several for a multipath route.
  std::vector<int> outputLinks;
};

// The path the links and default routes give: satisfied when some default
// route leaves through a link that is up and not a loopback; that link's
// name is then listed (once, sorted) and the route's family supported.
// Routes naming a link that is not listed count for nothing.
Path pathFrom(const std::vector<LinkState>& links, const std::vector<DefaultRoute>& routes);

}  // namespace vantrel::network
