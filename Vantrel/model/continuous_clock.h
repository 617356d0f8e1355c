// ContinuousClock: the sleeps of the application model that must keep
// counting while the computer is suspended (the 30-second poll; later the
// reveal retries and the tab refresh loop).
//
// The steady clock that Qt's timers and std::chrono::steady_clock use stops
// during system suspend, so a 30-second sleep begun before a night's suspend
// would end 30 seconds after waking instead of at once. BootClock counts on
// CLOCK_BOOTTIME, which goes on through suspend. Tests use
// ManualContinuousClock (continuous_clock_test_support.h).
//
// Sleeps are awaited on the GUI thread and resume there.
#pragma once

#include <QObject>

#include <chrono>
#include <stop_token>

#include <qcoro/qcorotask.h>

namespace vantrel {

class ContinuousClock {
 public:
  using Duration = std::chrono::nanoseconds;

  virtual ~ContinuousClock() = default;

  // Resumes the awaiting coroutine once `duration` has passed on this clock.
  // Throws CancellationError as soon as `stop` is requested (also when it is
  // already on entry); never ends early otherwise.
  virtual QCoro::Task<> sleep(Duration duration, std::stop_token stop) = 0;

 protected:
  ContinuousClock() = default;
};

// CLOCK_BOOTTIME through a timerfd watched by a QSocketNotifier on the GUI
// thread. Stateless; one instance serves any number of sleeps.
class BootClock final : public ContinuousClock {
 public:
  // Throws POSIXError when the system has no timerfd for CLOCK_BOOTTIME.
  QCoro::Task<> sleep(Duration duration, std::stop_token stop) override;
};

}  // namespace vantrel
