// The fake monitor delivers what the test scripts, only while started and
// not cancelled, as the real one's contract says.
#include "platform/network/fake_path_monitor.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel::network {
namespace {

TEST(FakePathMonitor, DeliversScriptedPathsOnlyBetweenStartAndCancel) {
  FakePathMonitor monitor;
  std::vector<Path> paths;
  EXPECT_FALSE(monitor.deliver(FakePathMonitor::satisfied()));
  monitor.start("Vantrel.extension.reconnect", [&](const Path& path) { paths.push_back(path); });
  EXPECT_EQ(monitor.queueLabel(), "Vantrel.extension.reconnect");
  EXPECT_TRUE(monitor.deliver(FakePathMonitor::satisfied("wlan0")));
  EXPECT_TRUE(monitor.deliver(FakePathMonitor::unsatisfied()));
  monitor.cancel();
  EXPECT_FALSE(monitor.deliver(FakePathMonitor::satisfied()));
  monitor.start("again", [&](const Path& path) { paths.push_back(path); });
  EXPECT_FALSE(monitor.deliver(FakePathMonitor::satisfied()));
  EXPECT_EQ(paths, (std::vector<Path>{FakePathMonitor::satisfied("wlan0"), FakePathMonitor::unsatisfied()}));
  EXPECT_TRUE(monitor.isCancelled());
}

}  // namespace
}  // namespace vantrel::network
