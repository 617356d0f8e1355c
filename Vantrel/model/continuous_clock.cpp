/*
 * Sleeps by letting the event loop watch a kernel timer. Expiry and a stop request both try to
 * fill one box, and whichever is first decides whether the awaiting coroutine returns or throws.
 */
#include "Vantrel/model/continuous_clock.h"

#include <QSocketNotifier>
#include <errno.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cstdint>
#include <variant>

#include "Vantrel/model/completion_box.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/file_descriptor.h"

namespace vantrel {

namespace {

// A one-shot timer on CLOCK_BOOTTIME, armed for `duration` (at least 1 ns:
// a zero expiry would disarm it).
FileDescriptor armedBootTimer(ContinuousClock::Duration duration) {
  FileDescriptor timer(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (timer.get() < 0) throw POSIXError(errno, "timerfd_create");
  const auto nanoseconds = std::max<std::int64_t>(duration.count(), 1);
  itimerspec expiry{};
  // 1,500,000,000 ns becomes 1 s and 500,000,000 ns, since tv_nsec must stay below one second.
  expiry.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
  expiry.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  if (::timerfd_settime(timer.get(), 0, &expiry, nullptr) != 0) throw POSIXError(errno, "timerfd_settime");
  return timer;
}

}  // namespace

QCoro::Task<> BootClock::sleep(Duration duration, std::stop_token stop) {
  throwIfCancelled(stop);
  const FileDescriptor timer = armedBootTimer(duration);
  QSocketNotifier notifier(timer.get(), QSocketNotifier::Read);
  CompletionBox<std::monostate> expired(&notifier);
  QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [&notifier, expired]() mutable {
    // The timer is not read, so its descriptor stays readable and would activate the notifier
    // again and again.
    notifier.setEnabled(false);
    expired.complete({});
  });
  // Destroyed before the notifier, waiting for a callback running on another thread, so fail()
  // cannot post to a dead context.
  const std::stop_callback onStop(stop, [expired]() mutable {
    expired.fail(std::make_exception_ptr(CancellationError()));
  });
  co_await expired;
}

}  // namespace vantrel
