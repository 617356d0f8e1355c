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

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  // handler: the thread then ends by itself as soon as the handler returns.
  ~LogindWakeSource() override;
  LogindWakeSource(const LogindWakeSource&) = delete;
  LogindWakeSource& operator=(const LogindWakeSource&) = delete;

  SubscriptionId subscribe(Handler handler) override;
  void unsubscribe(SubscriptionId id) override;

  // Whether the source is listening: false before the first subscribe() and
  // when no bus could be reached.
  bool isListening() const;

 private:
  enum class Listening { notYet, starting, yes, failed };

  void setListening(Listening state);

  Options options_;
  // Shared with the delivery thread, which may outlive this object by one
  // handler call when the source is destroyed inside a handler.
  std::shared_ptr<WakeSubscribers> subscribers_ = std::make_shared<WakeSubscribers>();
  mutable std::mutex mutex_;
  std::condition_variable started_;           // notified when listening_ leaves `starting`
  Listening listening_ = Listening::notYet;
  std::jthread delivery_;                     // the bus connection lives on this thread
};

}  // namespace vantrel::power
