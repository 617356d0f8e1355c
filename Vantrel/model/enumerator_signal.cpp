/*
 * Turns a signal that reports through a completion into a blocking call, with the result passed
 * through state that both sides own.
 */
#include "Vantrel/model/enumerator_signal.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/base/error.h"

namespace vantrel {

namespace {

// Shared with the completion, which may run after the waiter gave up.
struct SignalOutcome {
  std::mutex mutex;
  std::condition_variable_any reported;
  bool done = false;
  std::exception_ptr error;
};

}  // namespace

void signalEnumeratorAndWait(fp::Manager& manager, const fp::ItemIdentifier& container, std::stop_token stop) {
  auto outcome = std::make_shared<SignalOutcome>();
  manager.signalEnumerator(container, [outcome](std::exception_ptr error) {
    {
      std::lock_guard lock(outcome->mutex);
      outcome->done = true;
      outcome->error = std::move(error);
    }
    outcome->reported.notify_all();
  });
  // Locked only after the signal call: a completion run inside that call takes the same mutex.
  std::unique_lock lock(outcome->mutex);
  // The wait returns the predicate's value, so a report already in wins over a stop request.
  if (!outcome->reported.wait(lock, stop, [&] { return outcome->done; })) throw CancellationError();
  if (outcome->error) std::rethrow_exception(outcome->error);
}

}  // namespace vantrel
