// The rtnetlink path monitor against the kernel: the machine's own tables,
// and a private network namespace whose links and routes the test changes.
#include "platform/network/netlink_path_monitor.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"

namespace vantrel::network {
namespace {

using namespace std::chrono_literals;

// Paths as the handler received them, in order.
class Deliveries {
 public:
  PathMonitor::Handler handler() {
    return [this](const Path& path) {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
      arrived_.notify_all();
    };
  }
  // Waits (bounded) until `count` paths have arrived; returns them all.
  std::vector<Path> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 20s, [&] { return paths_.size() >= count; });
    return paths_;
  }
  std::vector<Path> all() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Path> paths_;
};

bool netlinkAvailable() {
  try {
    NetlinkPathMonitor::currentPath();
    return true;
  } catch (const Error&) {
    return false;
  }
}

#define SKIP_WITHOUT_NETLINK() \
  if (!netlinkAvailable()) GTEST_SKIP() << "This machine offers no rtnetlink socket, so there is no path to watch."

TEST(NetlinkPathMonitor, DeliversTheMachinesCurrentPathOnceAfterStart) {
  SKIP_WITHOUT_NETLINK();
  Deliveries deliveries;
  NetlinkPathMonitor monitor;
  monitor.start("Vantrel.test", deliveries.handler());
  const auto paths = deliveries.waitFor(1);
  ASSERT_GE(paths.size(), 1u);
  EXPECT_EQ(paths.front(), NetlinkPathMonitor::currentPath());
  EXPECT_EQ(paths.front().status == PathStatus::satisfied, !paths.front().interfaces.empty());
}

TEST(NetlinkPathMonitor, StartsOnceAndNeverAfterCancel) {
  SKIP_WITHOUT_NETLINK();
  Deliveries cancelledFirst;
  NetlinkPathMonitor never;
  never.cancel();
  never.start("Vantrel.test", cancelledFirst.handler());

  Deliveries startedTwice;
  NetlinkPathMonitor monitor;
  monitor.start("Vantrel.test", startedTwice.handler());
  Deliveries secondHandler;
  monitor.start("Vantrel.test", secondHandler.handler());
  startedTwice.waitFor(1);
  monitor.cancel();  // joins: nothing is delivered from here on

  EXPECT_TRUE(cancelledFirst.all().empty());
  EXPECT_EQ(startedTwice.all().size(), 1u);
  EXPECT_TRUE(secondHandler.all().empty());
}

TEST(NetlinkPathMonitor, AHandlerMayCancelItsOwnMonitor) {
  SKIP_WITHOUT_NETLINK();
  Deliveries deliveries;
  auto monitor = std::make_unique<NetlinkPathMonitor>();
  auto record = deliveries.handler();
  monitor->start("Vantrel.test", [&](const Path& path) {
    monitor->cancel();
    record(path);
  });
  deliveries.waitFor(1);
  monitor.reset();  // joins the delivery thread, which ended after the handler
  EXPECT_EQ(deliveries.all().size(), 1u);
}

// --- In a network namespace of the test's own --------------------------------

// Runs `body` on a thread that has a fresh, empty network namespace, so the
// monitor started there watches links and routes the test makes with `ip`.
// Returns 0, or the errno of the failure to make the namespace (no privilege).
int inPrivateNetworkNamespace(const std::function<void()>& body) {
  int failure = 0;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = errno;
      return;
    }
    body();
  }).join();
  return failure;
}

// Runs an `ip` command in the calling thread's namespace (fork copies it).
void ip(const std::string& arguments) {
  const std::string command = "ip " + arguments + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

Path through(std::string link) { return {PathStatus::satisfied, {std::move(link)}, true, false}; }

TEST(NetlinkPathMonitor, FollowsEveryChangeOfThePathNotOnlyTheStatus) {
  SKIP_WITHOUT_NETLINK();
  if (std::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "The ip tool (iproute2) is not installed.";
  bool veth = true;
  const int failure = inPrivateNetworkNamespace([&] {
    Deliveries deliveries;
    NetlinkPathMonitor monitor;
    monitor.start("Vantrel.test", deliveries.handler());
    ASSERT_EQ(deliveries.waitFor(1).size(), 1u);

    if (std::system("ip link add v0 type veth peer name v1 >/dev/null 2>&1") != 0) {
      veth = false;
      return;
    }
    ip("link set v0 up");
    ip("link set v1 up");
    ip("addr add 10.77.0.1/24 dev v0");
    ip("addr add 10.78.0.1/24 dev v1");
    ip("route add default via 10.77.0.2 dev v0");
    deliveries.waitFor(2);
    ip("route replace default via 10.78.0.2 dev v1");  // still satisfied, another way out
    deliveries.waitFor(3);
    ip("route del default");
    const auto paths = deliveries.waitFor(4);

    monitor.cancel();
    ip("route add default via 10.77.0.2 dev v0");
    const std::vector<Path> expected = {Path{}, through("v0"), through("v1"), Path{}};
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(deliveries.all().size(), 4u) << "nothing arrives after cancel()";
  });
  if (failure != 0) GTEST_SKIP() << "No network namespace of the test's own: " << std::strerror(failure);
  if (!veth) GTEST_SKIP() << "The kernel makes no veth links here.";
}

}  // namespace
}  // namespace vantrel::network
