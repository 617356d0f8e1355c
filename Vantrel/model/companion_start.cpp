// Companion: start-up, the refresh triggers, refresh and the domain lookups.
#include <algorithm>
#include <utility>

#include "Vantrel/model/companion.h"
#include "Vantrel/model/enumerator_signal.h"
#include "sync/account/mount.h"

namespace vantrel {

// Settings come first, then a sign-out left unfinished, then the connection, then the triggers.
// Both early exits still call finishStart(), so a waiting link gets an answer, but they install no
// triggers.
QCoro::Task<> Companion::start() {
  requireMainThread("Companion::start");
  try {
    setSettings(environment_.loadSettings());
  } catch (...) {
    report(std::current_exception());
    finishStart();
    co_return;
  }
  const Settings settings = *settings_;
  assign(mode_, settings.mode(), &Companion::modeChanged);

  if (session(settings).signOutPending()) {
    // Set before the attempt, so that signing out stays available if completing it fails below.
    setCanSignOut(true);
    try {
      QCoro::Task<> completing = completeSignOut(settings, std::nullopt);
      co_await completing;
    } catch (...) {
      report(std::current_exception());
      finishStart();
      co_return;
    }
  }
  QCoro::Task<> connecting = connectAccount(false);
  co_await connecting;
  installTriggers(settings);
  finishStart();
}

// Readiness must be set before the pending link is processed, since links wait for as long as the
// model is not ready.
void Companion::finishStart() {
  setReadyForReveal(true);
  processPendingReveal();
}

void Companion::installTriggers(const Settings& settings) {
  if (settings.pollsFinder()) {
    // The loop gets the handle's token before the handle is moved into poll_. Cancelling through
    // poll_ therefore reaches the running loop and ends its sleep.
    TaskHandle poll;
    runtime_.spawn([this, stop = poll.token()] { return pollLoop(stop); });
    assign(poll_, std::move(poll), &Companion::pollChanged);
  }
  if (environment_.makeWakeObserver) {
    wakeObserver_ = environment_.makeWakeObserver();
    // Connected before start(), so an event fired as soon as the observer runs is not lost.
    QObject::connect(wakeObserver_.get(), &RefreshTrigger::fired, this, &Companion::spawnRefresh);
    wakeObserver_->start();
    emit wakeObserverChanged();
  }
  if (environment_.makeNetworkMonitor) {
    monitor_ = environment_.makeNetworkMonitor();
    QObject::connect(monitor_.get(), &RefreshTrigger::fired, this, &Companion::spawnRefresh);
    monitor_->start();
  }
}

// Sleeps first and refreshes afterwards, one after the other, so the interval counts from the end
// of the last refresh and the poll never overlaps itself. A refresh that takes 10 s moves the next
// one back by 10 s.
QCoro::Task<> Companion::pollLoop(std::stop_token stop) {
  while (!stop.stop_requested() && !runtime_.stopToken().stop_requested()) {
    try {
      QCoro::Task<> sleeping = environment_.clock->sleep(kPollInterval, stop);
      co_await sleeping;
    } catch (const CancellationError&) {
      co_return;
    }
    QCoro::Task<> refreshing = refresh();
    co_await refreshing;
  }
}

void Companion::spawnRefresh() {
  runtime_.spawn([this] { return refresh(); });
}

QCoro::Task<> Companion::refresh() {
  requireMainThread("Companion::refresh");
  // Returning here leaves pendingWorkspaceSignals_ untouched, so the full set of signals is still
  // due once the model is mounted.
  if (!settings_ || !mounted_) co_return;
  std::optional<fp::Domain> domain;
  try {
    domain = finderDomain(*settings_);
  } catch (...) {
    report(std::current_exception());
    co_return;
  }
  if (!domain) co_return;
  try {
    QCoro::Task<> signalling = signalContainers(std::move(*domain));
    co_await signalling;
  } catch (...) {
    report(std::current_exception());
  }
}

QCoro::Task<> Companion::signalContainers(fp::Domain domain) {
  auto finding = runtime_.run([system = environment_.manager, domain](std::stop_token stop) {
    return system->managerFor(domain, std::move(stop));
  });
  const std::shared_ptr<fp::Manager> manager = co_await finding;
  if (!manager) co_return;
  // Remembers which token these signals serve. Without one only the working set is signalled; with
  // one the root, the trash and the working set are.
  const std::optional<Uuid> token = pendingWorkspaceSignals_;
  if (!token) {
    auto signalling = runtime_.run([manager](std::stop_token stop) {
      signalEnumeratorAndWait(*manager, fp::ItemIdentifier::workingSet(), std::move(stop));
    });
    co_await signalling;
    co_return;
  }
  // Three signals at once, awaited in this order; the first failure stops
  // the others (through their shared stop source) and is thrown once they ended.
  auto stopOthers = std::make_shared<std::stop_source>();
  const auto signal = [this, manager, stopOthers](fp::ItemIdentifier container) {
    return runtime_.run([manager, stopOthers, container](std::stop_token stop) {
      // Forwards a stop of the runtime to the shared source. The signal below listens only to that
      // source, so it ends both on shutdown and when a sibling fails.
      const std::stop_callback onStop(stop, [stopOthers] { stopOthers->request_stop(); });
      try {
        signalEnumeratorAndWait(*manager, container, stopOthers->get_token());
      } catch (...) {
        stopOthers->request_stop();
        throw;
      }
    });
  };
  using Signal = CompletionBox<Runtime::Completed>;
  Signal root = signal(fp::ItemIdentifier::rootContainer());
  Signal trash = signal(fp::ItemIdentifier::trashContainer());
  Signal workingSet = signal(fp::ItemIdentifier::workingSet());
  // A child cancelled because another one failed reports only that stop:
  // the failure to report is the first one that is not a cancellation.
  std::exception_ptr failure;
  std::exception_ptr cancelled;
  // Goes through all three children even after one has failed, so none is still running when the
  // error is thrown.
  for (Signal* child : {&root, &trash, &workingSet}) {
    try {
      co_await *child;
    } catch (...) {
      std::exception_ptr& slot = isCancellation(std::current_exception()) ? cancelled : failure;
      if (!slot) slot = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (cancelled) std::rethrow_exception(cancelled);
  // Reached only when all three succeeded; after a failure the token stays and the next refresh
  // repeats them. The comparison spares a token that was renewed while the signals were under way.
  if (pendingWorkspaceSignals_ == token) setPendingWorkspaceSignals(std::nullopt);
}

// May be called repeatedly: the flag records the wish, and reconnectLooping_ keeps a second loop
// from starting beside the first.
void Companion::wantReconnect() {
  if (!settings_) return;
  reconnectWanted_ = true;
  if (reconnectLooping_) return;
  reconnectLooping_ = true;
  runtime_.spawn([this] { return reconnectLoop(); });
}

QCoro::Task<> Companion::reconnectLoop() {
  const std::stop_token quitting = runtime_.stopToken();
  ContinuousClock::Duration delay = kFirstReconnectDelay;
  while (reconnectWanted_ && !quitting.stop_requested()) {
    // A stop source cannot be reset once stopped, so each wait gets a new one. reconnect() stops
    // the current one to end the wait early.
    reconnectNow_ = std::stop_source();
    {
      const std::stop_callback onQuit(quitting, [now = reconnectNow_]() mutable { now.request_stop(); });
      try {
        QCoro::Task<> sleeping = environment_.clock->sleep(delay, reconnectNow_.get_token());
        co_await sleeping;
      } catch (const CancellationError&) {
        // Cut short: an action reconnected, or the model goes away.
      }
    }
    if (!reconnectWanted_ || quitting.stop_requested()) break;
    // Skips the doubling as well: if an action is busy after a 2 s wait, the next wait is again 2
    // s.
    if (busy_) continue;  // the running action reconnects first, or ends and the next wait follows
    QCoro::Task<bool> probing = systemReachable();
    const bool reachable = co_await probing;
    // The flag is read again because an action may have reconnected while the probe was awaited.
    if (reachable && reconnectWanted_) {
      QCoro::Task<> reconnecting = runAction([this](Settings settings) { return reconnect(std::move(settings)); }, true);
      co_await reconnecting;
    }
    // With a first delay of 1 s the waits are 1, 2, 4 s and so on, up to kLongestReconnectDelay.
    // Failed probes and reconnections that did not hold both lengthen the next wait.
    delay = std::min<ContinuousClock::Duration>(delay * 2, kLongestReconnectDelay);
  }
  reconnectLooping_ = false;
}

// The list itself is discarded; what counts is whether asking for it threw.
QCoro::Task<bool> Companion::systemReachable() {
  try {
    QCoro::Task<std::vector<fp::Domain>> listing = registeredDomains();
    co_await listing;
  } catch (...) {
    co_return false;
  }
  co_return true;
}

// Clears the flag before connecting, so that a new failure during the connection can set it again
// and is not lost. Does nothing further when no sign-out is pending and there is nothing to sign
// out of.
QCoro::Task<> Companion::reconnect(Settings settings) {
  reconnectWanted_ = false;
  reconnectNow_.request_stop();  // the loop ends at once
  if (session(settings).signOutPending()) {
    QCoro::Task<> completing = completeSignOut(settings, std::nullopt);
    co_await completing;
  } else if (canSignOut_) {
    QCoro::Task<> connecting = connectAccount(std::move(settings), false);
    co_await connecting;
  }
}

// The account's record takes precedence; the legacy mount is consulted only without one. No record
// at all gives nullopt, and refresh() then signals nothing.
std::optional<fp::Domain> Companion::finderDomain(const Settings& settings) const {
  if (const auto account = AccountMount::load(settings)) return account->domain(settings.mode());
  if (const auto legacy = Mount::load(settings)) return legacy->domain(settings.mode());
  return std::nullopt;
}

}  // namespace vantrel
