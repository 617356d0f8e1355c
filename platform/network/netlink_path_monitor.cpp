#include "platform/network/netlink_path_monitor.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/descriptor_wait.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace vantrel::network {

namespace {

const log::Logger& networkLogger() {
  static const log::Logger logger("com.vantrel.platform", "network");
  return logger;
}

struct SocketCloser {
  void operator()(mnl_socket* socket) const noexcept { mnl_socket_close(socket); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

// A netlink route socket bound to `groups` (0: none, for requests).
Socket openSocket(unsigned groups) {
  Socket socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!socket) throw POSIXError(errno, "netlink socket");
  if (mnl_socket_bind(socket.get(), groups, MNL_SOCKET_AUTOPID) < 0) throw POSIXError(errno, "netlink bind");
  return socket;
}

// Large enough for any one message of a dump (the kernel's own page-sized
// batches included).
constexpr std::size_t kBufferSize = 32768;

// --- Reading the tables ----------------------------------------------------

// Calls `visit` with every attribute of `message` after its `headerSize`-byte
// family header.
template <class Visit>
void forEachAttribute(const nlmsghdr* message, std::size_t headerSize, Visit visit) {
  mnl_attr_parse(
      message, static_cast<unsigned>(headerSize),
      [](const nlattr* attribute, void* data) {
        (*static_cast<Visit*>(data))(attribute);
        return MNL_CB_OK;
      },
      &visit);
}

int collectLink(const nlmsghdr* message, void* data) {
  auto* links = static_cast<std::vector<LinkState>*>(data);
  const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  LinkState link;
  link.index = info->ifi_index;
  link.up = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & (IFF_LOWER_UP | IFF_RUNNING)) != 0;
  link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
  forEachAttribute(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
    if (mnl_attr_get_type(attribute) == IFLA_IFNAME && mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) >= 0) {
      link.name = mnl_attr_get_str(attribute);
    }
  });
  links->push_back(std::move(link));
  return MNL_CB_OK;
}

// The links of a multipath route's RTA_MULTIPATH attribute.
void collectNextHops(const nlattr* attribute, std::vector<int>& outputLinks) {
  const auto* hop = static_cast<const rtnexthop*>(mnl_attr_get_payload(attribute));
  int left = mnl_attr_get_payload_len(attribute);
  while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= left) {
    outputLinks.push_back(hop->rtnh_ifindex);
    left -= RTNH_ALIGN(hop->rtnh_len);
    hop = RTNH_NEXT(hop);
  }
}

int collectRoute(const nlmsghdr* message, void* data) {
  auto* routes = static_cast<std::vector<DefaultRoute>*>(data);
  const auto* header = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  if (header->rtm_dst_len != 0 || header->rtm_type != RTN_UNICAST || (header->rtm_flags & RTM_F_CLONED) != 0) {
    return MNL_CB_OK;
  }
  unsigned table = header->rtm_table;
  DefaultRoute route;
  route.family = header->rtm_family == AF_INET6 ? AddressFamily::ipv6 : AddressFamily::ipv4;
  forEachAttribute(message, sizeof(rtmsg), [&](const nlattr* attribute) {
    switch (mnl_attr_get_type(attribute)) {
      case RTA_TABLE:
        if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) table = mnl_attr_get_u32(attribute);
        break;
      case RTA_OIF:
        if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
          route.outputLinks.push_back(static_cast<int>(mnl_attr_get_u32(attribute)));
        }
        break;
      case RTA_MULTIPATH:
        collectNextHops(attribute, route.outputLinks);
        break;
      default:
        break;
    }
  });
  if (table == RT_TABLE_MAIN) routes->push_back(std::move(route));
  return MNL_CB_OK;
}

// Sends one dump request and feeds every reply message to `collect`. Throws
// POSIXError; EINTR when the kernel reports the dump as inconsistent.
template <class Header>
void dump(std::uint16_t type, const Header& request, mnl_cb_t collect, void* data) {
  const Socket socket = openSocket(0);
  std::vector<char> buffer(kBufferSize);
  nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = type;
  message->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message->nlmsg_seq = 1;
  *static_cast<Header*>(mnl_nlmsg_put_extra_header(message, sizeof(Header))) = request;
  if (mnl_socket_sendto(socket.get(), message, message->nlmsg_len) < 0) throw POSIXError(errno, "netlink send");
  const unsigned portId = mnl_socket_get_portid(socket.get());
  const int fd = mnl_socket_get_fd(socket.get());
  while (true) {
    const ssize_t received = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
    if (received < 0 && errno == EAGAIN) {
      waitForDescriptor(fd, POLLIN, std::nullopt, {});
      continue;
    }
    if (received < 0) throw POSIXError(errno, "netlink receive");
    const int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), 1, portId, collect, data);
    if (result == MNL_CB_STOP) return;
    if (result < 0) throw POSIXError(errno, "netlink dump");
  }
}

Path readPath() {
  std::vector<LinkState> links;
  std::vector<DefaultRoute> routes;
  dump(RTM_GETLINK, rtgenmsg{AF_UNSPEC}, collectLink, &links);
  for (const unsigned char family : {AF_INET, AF_INET6}) {
    rtmsg request{};
    request.rtm_family = family;
    dump(RTM_GETROUTE, request, collectRoute, &routes);
  }
  return pathFrom(links, routes);
}

// --- Watching --------------------------------------------------------------

// Reads everything the event socket holds; the messages only say "look again".
void drain(mnl_socket* socket) {
  std::vector<char> buffer(kBufferSize);
  while (true) {
    const ssize_t received = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (received >= 0 || errno == ENOBUFS || errno == EINTR) continue;  // ENOBUFS: lost ones; the reading catches up
    if (errno == EAGAIN) return;
    throw POSIXError(errno, "netlink receive");
  }
}

void nameThisThread(std::string_view label) {
  // Thread names are at most 15 bytes.
  const std::string name(label.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
}

void deliver(const PathMonitor::Handler& handler, const Path& path) noexcept {
  try {
    handler(path);
  } catch (...) {
    // The handler's contract is not to throw; one that does must not end the monitoring.
  }
}

void watch(const Socket& events, const PathMonitor::Handler& handler, std::stop_token stop) {
  std::optional<Path> delivered;
  while (true) {
    const Path path = NetlinkPathMonitor::currentPath();
    if (stop.stop_requested()) return;
    if (path != delivered) {
      delivered = path;
      deliver(handler, path);
    }
    waitForDescriptor(mnl_socket_get_fd(events.get()), POLLIN, std::nullopt, stop);
    drain(events.get());
  }
}

}  // namespace

Path NetlinkPathMonitor::currentPath() {
  // An inconsistent dump (a change while it ran) is read again; the change
  // itself also arrives as a notification.
  for (int attempt = 1;; ++attempt) {
    try {
      return readPath();
    } catch (const POSIXError& error) {
      if (error.errnoValue() != EINTR || attempt == 5) throw;
    }
  }
}

void NetlinkPathMonitor::start(std::string_view queueLabel, Handler handler) {
  std::lock_guard lock(mutex_);
  if (used_) return;
  used_ = true;
  std::shared_ptr<Socket> events;
  try {
    events = std::make_shared<Socket>(openSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE));
  } catch (const Error& error) {
    static std::once_flag said;
    std::call_once(said, [&] {
      networkLogger().notice("Network path monitoring is unavailable: %{public}s", {error.description()});
    });
    return;
  }
  delivery_ = std::jthread([events, handler = std::move(handler), label = std::string(queueLabel)](std::stop_token stop) {
    nameThisThread(label);
    try {
      watch(*events, handler, stop);
    } catch (const CancellationError&) {
    } catch (const Error& error) {
      networkLogger().notice("Network path monitoring stopped: %{public}s", {error.description()});
    }
  });
}

void NetlinkPathMonitor::cancel() {
  std::jthread finished;
  {
    std::lock_guard lock(mutex_);
    used_ = true;
    if (!delivery_.joinable()) return;
    delivery_.request_stop();
    // From inside the handler: the loop sees the stop when the handler returns.
    if (delivery_.get_id() == std::this_thread::get_id()) return;
    finished = std::move(delivery_);
  }
  // Joins outside the lock: a handler calling cancel() must not wait on it.
}

NetlinkPathMonitor::~NetlinkPathMonitor() {
  cancel();
  // Only left joinable when destroyed inside the handler: the thread cannot
  // join itself, and it touches nothing of this object once the handler returns.
  if (delivery_.joinable()) delivery_.detach();
}

}  // namespace vantrel::network
