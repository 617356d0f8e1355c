// WakeSource: tells its subscribers that the machine woke from sleep.
#pragma once

#include <cstdint>
#include <functional>

namespace vantrel::power {

class WakeSource {
 public:
  using Handler = std::function<void()>;
  using SubscriptionId = std::uint64_t;

  virtual ~WakeSource() = default;

  // Adds `handler`, called once for every wake from now on, on the source's
  // own delivery thread (never on the caller's): calls never overlap, also
  // across subscribers. Returns an id for unsubscribe(). Never throws: a
  // source that cannot observe the system delivers nothing and says so once
  // in the log. A handler must not throw.
  virtual SubscriptionId subscribe(Handler handler) = 0;

  // Removes the subscription `id`; unknown or already removed ids are
  // ignored. When it returns, that handler is not running and will not be
  // called again, except when called from inside a handler: that running call
  // finishes, and nothing of this subscription starts afterwards.
  virtual void unsubscribe(SubscriptionId id) = 0;
};

}  // namespace vantrel::power
