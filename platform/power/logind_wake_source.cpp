/*
 * Listens on the bus for logind's sleep signal and notifies the subscribers when the machine
 * resumes. The first subscribe() starts one delivery thread, which connects, installs the signal
 * match and then runs the dispatch loop; subscribe() waits until that set-up has succeeded or
 * failed. The thread works on the Shared state, which it co-owns, and not on the LogindWakeSource,
 * so it can outlast the object when a handler destroys it.
 */
#include "platform/power/logind_wake_source.h"

#include <poll.h>
#include <pthread.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/descriptor_wait.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace vantrel::power {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";

const log::Logger& powerLogger() {
  static const log::Logger logger("com.vantrel.platform", "power");
  return logger;
}

struct BusCloser {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct SlotCloser {
  void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotCloser>;

// Connects to `address`, or to the system bus. Returns a negative errno.
int openBus(const std::optional<std::string>& address, Bus& out) {
  sd_bus* bus = nullptr;
  if (!address) {
    const int result = sd_bus_open_system(&bus);
    out.reset(bus);
    return result;
  }
  int result = sd_bus_new(&bus);
  // `out` owns the bus from here on, so the early returns below need no clean-up.
  out.reset(bus);
  if (result < 0) return result;
  if ((result = sd_bus_set_address(bus, address->c_str())) < 0) return result;
  // Makes sd-bus register with the bus daemon at the address, as a peer-to-peer connection would
  // not; sd_bus_open_system() does this by itself.
  if ((result = sd_bus_set_bus_client(bus, 1)) < 0) return result;
  return sd_bus_start(bus);
}

// logind's PrepareForSleep(bool start): false means the machine has resumed.
int onPrepareForSleep(sd_bus_message* message, void* subscribers, sd_bus_error*) {
  int sleeping = 1;
  if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
  // The signal with true, sent before the machine sleeps, is passed over, so one sleep and resume
  // gives one notification.
  if (!sleeping) static_cast<WakeSubscribers*>(subscribers)->notify();
  return 0;
}

// A call of the bus itself; its reply, or null when it failed.
sd_bus_message* callBus(sd_bus* bus, const char* method, const char* types, const char* argument) {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is a C compound literal
  sd_bus_message* reply = nullptr;
  const int result = types == nullptr
                         ? sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, &error, &reply, nullptr)
                         : sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, &error, &reply, types, argument);
  sd_bus_error_free(&error);
  // The caller owns the reply and must unref it.
  return result < 0 ? nullptr : reply;
}

// Whether logind runs, or the bus would start it on demand.
bool logindIsReachable(sd_bus* bus) {
  // Stays 0 when the call fails, so a failure counts as "not running" and the activatable names
  // are tried next.
  int owned = 0;
  if (sd_bus_message* reply = callBus(bus, "NameHasOwner", "s", kLogindName)) {
    sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
  }
  if (owned) return true;
  char** names = nullptr;
  if (sd_bus_message* reply = callBus(bus, "ListActivatableNames", nullptr, nullptr)) {
    sd_bus_message_read_strv(reply, &names);
    sd_bus_message_unref(reply);
  }
  bool activatable = false;
  // Runs to the end even after a match, because it also frees each string; the array itself is
  // freed below.
  for (char** name = names; name != nullptr && *name != nullptr; ++name) {
    activatable = activatable || std::strcmp(*name, kLogindName) == 0;
    std::free(*name);
  }
  std::free(names);
  return activatable;
}

// Turns sd-bus's absolute deadline into the duration the wait takes; nullopt sets no limit.
std::optional<std::chrono::milliseconds> busTimeout(sd_bus* bus) {
  std::uint64_t deadline = 0;  // CLOCK_MONOTONIC, microseconds
  if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return std::nullopt;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
  // Must come before the subtraction, which is unsigned and would wrap to a huge wait for a
  // deadline already past.
  if (deadline <= nowUsec) return std::chrono::milliseconds{0};
  // Rounds up: 1500 microseconds left give (1500 + 999) / 1000 = 2 ms. Rounding down would wake
  // before the deadline and, in its last millisecond, spin on waits of 0.
  return std::chrono::milliseconds{(deadline - nowUsec + 999) / 1000};
}

// Dispatches the bus's messages until `stop`. Throws CancellationError on
// stop; returns when the connection breaks.
void dispatch(sd_bus* bus, const std::stop_token& stop) {
  while (true) {
    // Processes until sd-bus has nothing left before waiting, since messages it has already read
    // into its queue no longer make the descriptor readable. Checking the stop after each step
    // keeps a busy bus from delaying cancellation.
    int result;
    while ((result = sd_bus_process(bus, nullptr)) > 0) throwIfCancelled(stop);
    if (result < 0) {
      powerLogger().notice("Wake monitoring stopped: %{public}s", {std::strerror(-result)});
      return;
    }
    // The events and the timeout depend on the state of the connection, so both are asked for
    // again in each round.
    waitForDescriptor(sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), busTimeout(bus), stop);
  }
}

}  // namespace

// `mutex` guards `listening`, which moves from notYet to starting and then to yes or failed. It
// does not return to notYet, so a failed set-up is not tried again by a later subscribe().
struct LogindWakeSource::Shared {
  enum class Listening { notYet, starting, yes, failed };

  void setListening(Listening state) {
    {
      std::lock_guard lock(mutex);
      listening = state;
    }
    started.notify_all();
  }

  WakeSubscribers subscribers;
  std::mutex mutex;
  std::condition_variable started;  // notified when `listening` leaves `starting`
  Listening listening = Listening::notYet;
};

LogindWakeSource::LogindWakeSource() : LogindWakeSource(Options{}) {}

LogindWakeSource::LogindWakeSource(Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

LogindWakeSource::~LogindWakeSource() {
  // Emptied before the stop is requested, so that a wake processed in between finds no subscriber
  // left.
  shared_->subscribers.clear();
  // Not joinable when nobody ever subscribed, as only subscribe() starts the thread.
  if (!delivery_.joinable()) return;
  delivery_.request_stop();
  if (delivery_.get_id() == std::this_thread::get_id()) {
    // Destroyed inside a handler: the thread cannot join itself; it holds
    // only the shared state (its subscriber list emptied) and ends as soon
    // as the handler returns.
    delivery_.detach();
    return;
  }
  delivery_.join();
}

WakeSource::SubscriptionId LogindWakeSource::subscribe(Handler handler) {
  // Added before the thread starts, so the first signal it dispatches already finds this handler.
  const SubscriptionId id = shared_->subscribers.add(std::move(handler));
  std::unique_lock lock(shared_->mutex);
  if (shared_->listening == Shared::Listening::notYet) {
    shared_->listening = Shared::Listening::starting;
    delivery_ = std::jthread([shared = shared_, address = options_.busAddress](std::stop_token stop) {
      deliver(shared, address, stop);
    });
  }
  if (delivery_.get_id() != std::this_thread::get_id()) {
    // Waiting releases the mutex, which setListening() needs to record the outcome. The id is
    // returned even when the set-up failed; isListening() tells the difference.
    shared_->started.wait(lock, [&] { return shared_->listening != Shared::Listening::starting; });
  }
  return id;
}

void LogindWakeSource::unsubscribe(SubscriptionId id) { shared_->subscribers.remove(id); }

bool LogindWakeSource::isListening() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->listening == Shared::Listening::yes;
}

void LogindWakeSource::deliver(const std::shared_ptr<Shared>& shared, const std::optional<std::string>& address,
                               const std::stop_token& stop) {
  using Listening = Shared::Listening;
  // The name has 12 bytes; Linux allows 15.
  pthread_setname_np(pthread_self(), "Vantrel.wake");
  Bus bus;
  if (const int result = openBus(address, bus); result < 0) {
    powerLogger().notice("Wake monitoring is unavailable: no system bus (%{public}s)", {std::strerror(-result)});
    shared->setListening(Listening::failed);
    return;
  }
  sd_bus_slot* match = nullptr;
  // The match keeps a plain pointer to the subscribers. It stays valid because the thread's
  // `shared` outlives both the bus and the slot.
  if (const int result = sd_bus_match_signal(bus.get(), &match, kLogindName, "/org/freedesktop/login1",
                                             "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep,
                                             &shared->subscribers);
      result < 0) {
    powerLogger().notice("Wake monitoring is unavailable: %{public}s", {std::strerror(-result)});
    shared->setListening(Listening::failed);
    return;
  }
  // Declared after `bus`, so the match is released before the connection closes.
  const Slot slot(match);
  // Only worth a log line: the match is already installed and takes effect once logind appears.
  if (!logindIsReachable(bus.get())) {
    powerLogger().notice("Wake monitoring hears nothing until logind appears on the system bus");
  }
  // Set only once the match is installed, so a subscribe() that returns while listening does not
  // miss a later wake.
  shared->setListening(Listening::yes);
  try {
    dispatch(bus.get(), stop);
  } catch (const Error&) {
    // Cancelled by the destructor, or the wait failed: either way, done.
  }
}

}  // namespace vantrel::power
