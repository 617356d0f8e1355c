// PathMonitor: watches whether the machine has a usable route to the network.
//
// A monitor delivers the current network path once after start() and again
// every time the path changes: a link going up or down, a default route
// appearing, disappearing or moving to another link. A change that keeps the
// status (the default route moves from one link to another) is delivered too,
// so a handler that acts on "satisfied" sees every new way out, not only the
// return from offline.
//
// "Satisfied" is an approximation of the platform's notion: some link that is
// up and not a loopback carries a default route (IPv4 or IPv6, main table).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::network {

enum class PathStatus {
  satisfied,    // a default route leaves through a link that is up
  unsatisfied,  // no such route
};

// "satisfied" or "unsatisfied".
const char* pathStatusName(PathStatus status) noexcept;

// One observation of the network path.
struct Path {
  PathStatus status = PathStatus::unsatisfied;
  // Names of the up, non-loopback links that carry a default route, sorted,
  // each once. Empty exactly when the status is unsatisfied.
  std::vector<std::string> interfaces;
  bool supportsIPv4 = false;  // some such link has an IPv4 default route
  bool supportsIPv6 = false;  // some such link has an IPv6 default route

  friend bool operator==(const Path&, const Path&) = default;
};

class PathMonitor {
 public:
  using Handler = std::function<void(const Path&)>;

  virtual ~PathMonitor() = default;

  // Starts monitoring and returns at once. `handler` is called on the
  // monitor's own serial delivery context, named `queueLabel` (for
  // diagnostics only): calls never overlap, arrive in the order the changes
  // were seen, and never on the caller's thread. The first call carries the
  // current path; each later call carries a path that differs from the one
  // delivered before it. A monitor starts at most once: a second start(), or a
  // start() after cancel(), does nothing. Never throws: where the platform
  // cannot be watched the monitor starts, delivers nothing and says so once
  // in the log.
  virtual void start(std::string_view queueLabel, Handler handler) = 0;

  // Stops monitoring for good. When cancel() returns no handler call is
  // running and none will start, except when cancel() is called from inside
  // the handler: the running call then finishes and no further call starts.
  // Idempotent; also valid before start(). Never throws.
  virtual void cancel() = 0;
};

}  // namespace vantrel::network
