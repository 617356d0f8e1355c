// The PathMonitor of a Linux machine: rtnetlink.
//
// It subscribes to the kernel's link and route notifications first and then
// reads the link and default-route tables, so no change between the two is
// missed; every notification (or a burst of them) leads to a fresh reading,
// and a reading that differs from the last delivered path is delivered. When
// the kernel drops notifications (a full socket buffer) the next reading
// catches up all the same.
//
// Where no netlink socket can be opened (a sandbox without it) start()
// delivers nothing, and the first such monitor of the process logs one line.
// A reading that fails later ends the monitoring with one line.
#pragma once

#include <mutex>
#include <thread>

#include "platform/network/path_monitor.h"
#include "platform/network/route_table.h"

struct mnl_socket;

namespace vantrel::network {

class NetlinkPathMonitor final : public PathMonitor {
 public:
  NetlinkPathMonitor() = default;
  // Cancels (see PathMonitor::cancel). May run inside the handler: the
  // delivery thread then ends by itself as soon as the handler returns.
  ~NetlinkPathMonitor() override;
  NetlinkPathMonitor(const NetlinkPathMonitor&) = delete;
  NetlinkPathMonitor& operator=(const NetlinkPathMonitor&) = delete;

  // The socket is opened, in the calling thread's network namespace, before
  // start() returns; the readings run on a thread the monitor owns.
  void start(std::string_view queueLabel, Handler handler) override;
  void cancel() override;

  // One reading of the kernel's tables in the calling thread's network
  // namespace. Throws POSIXError when netlink fails.
  static Path currentPath();

 private:
  std::mutex mutex_;
  bool used_ = false;      // start() or cancel() was called: never start again
  std::jthread delivery_;  // runs the readings and the handler; joinable while started
};

}  // namespace vantrel::network
