// The WakeSource of a Linux desktop: logind's PrepareForSleep(false) signal,
// which logind sends on the system bus when the machine has resumed.
//
// Only signals sent by the owner of the name "org.freedesktop.login1" count
// (the bus checks the sender), so no other program on the bus can fake a wake.
//
// The first subscribe() connects and installs the match before it returns,
// on a delivery thread the source owns; later subscribers share it. Without
// a bus (containers, CI) the source logs one line and delivers nothing; with a
// bus but no logind on it, it logs one line and still listens, so a logind
// that starts later is heard.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>

#include "platform/power/wake_source.h"
#include "platform/power/wake_subscribers.h"

namespace vantrel::power {

class LogindWakeSource final : public WakeSource {
 public:
  struct Options {
    // A D-Bus address ("unix:path=..."); none: the system bus.
    std::optional<std::string> busAddress;
  };

  LogindWakeSource();
  explicit LogindWakeSource(Options options);
  // Stops listening and joins the delivery thread. May run inside a
  // handler, where the thread cannot join itself: it is then let go, and
  // ends by itself as soon as the handler returns, touching nothing but the
  // state it shares (never this object).
  ~LogindWakeSource() override;
  LogindWakeSource(const LogindWakeSource&) = delete;
  LogindWakeSource& operator=(const LogindWakeSource&) = delete;

  SubscriptionId subscribe(Handler handler) override;
  void unsubscribe(SubscriptionId id) override;

  // Whether the source is listening: false before the first subscribe() and
  // when no bus could be reached.
  bool isListening() const;

 private:
  // What the delivery thread uses: shared, since the thread may outlive this
  // object by one handler call when the source is destroyed inside a handler.
  struct Shared;

  // The delivery thread: connects, installs the match and dispatches until
  // `stop`. Static, so that it cannot reach this object.
  static void deliver(const std::shared_ptr<Shared>& shared, const std::optional<std::string>& address,
                      const std::stop_token& stop);

  Options options_;
  std::shared_ptr<Shared> shared_;
  std::jthread delivery_;  // the bus connection lives on this thread
};

}  // namespace vantrel::power
