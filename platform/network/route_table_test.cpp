// The rule that turns the kernel's links and default routes into a path.
#include "platform/network/route_table.h"

#include <gtest/gtest.h>

namespace vantrel::network {
namespace {

// The fields are index, name, up and loopback. This link is up, so only its loopback flag can rule
// it out.
const LinkState kLoopback{1, "lo", true, true};
const LinkState kWired{2, "eth0", true, false};
// Shares index 2 with kWired, so a case lists one or the other and its routes stay the same.
const LinkState kWiredDown{2, "eth0", false, false};
const LinkState kWireless{3, "wlan0", true, false};

DefaultRoute v4(std::vector<int> links) { return {AddressFamily::ipv4, std::move(links)}; }
DefaultRoute v6(std::vector<int> links) { return {AddressFamily::ipv6, std::move(links)}; }

struct Case {
  const char* name;
  std::vector<LinkState> links;
  std::vector<DefaultRoute> routes;
  Path expected;
};

TEST(RouteTable, TurnsLinksAndDefaultRoutesIntoAPath) {
  const Path offline{};
  // Expected paths read status, interfaces, IPv4, IPv6. In the last case one route leaves through
  // links 2 and 3: 2 is down and skipped, 3 still gives wlan0, so a dead hop does not spoil the
  // route.
  const std::vector<Case> cases = {
      {"no routes", {kLoopback, kWired}, {}, offline},
      {"default route on an up link", {kLoopback, kWired}, {v4({2})}, {PathStatus::satisfied, {"eth0"}, true, false}},
      {"the link is down", {kLoopback, kWiredDown}, {v4({2})}, offline},
      {"only through the loopback", {kLoopback}, {v4({1}), v6({1})}, offline},
      {"the route names an unknown link", {kWired}, {v4({9})}, offline},
      {"IPv6 only", {kWired}, {v6({2})}, {PathStatus::satisfied, {"eth0"}, false, true}},
      {"one link, both families, listed once", {kWired}, {v4({2}), v6({2})}, {PathStatus::satisfied, {"eth0"}, true, true}},
      {"multipath over two links, sorted", {kWireless, kWired}, {v4({3, 2})},
       {PathStatus::satisfied, {"eth0", "wlan0"}, true, false}},
      {"multipath where one hop is down", {kWiredDown, kWireless}, {v4({2, 3})},
       {PathStatus::satisfied, {"wlan0"}, true, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathFrom(c.links, c.routes), c.expected) << c.name;
  }
}

// Only the route's link index changes, from 2 to 3, so the two paths differ in `interfaces` alone.
// The monitor compares whole paths, and this difference is what makes it deliver such a move.
TEST(RouteTable, AMoveToAnotherLinkIsAnotherPathWithTheSameStatus) {
  const Path wired = pathFrom({kWired, kWireless}, {v4({2})});
  const Path wireless = pathFrom({kWired, kWireless}, {v4({3})});
  EXPECT_EQ(wired.status, wireless.status);
  EXPECT_NE(wired, wireless);
}

}  // namespace
}  // namespace vantrel::network
