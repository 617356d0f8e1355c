// The template of extension_calls.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>


namespace vantrel::host {

namespace detail {

// One outcome, delivered once from any thread.
template <class Outcome>
struct Mailbox {
  std::mutex mutex;
  std::condition_variable_any delivered;
  std::optional<Outcome> outcome;

  // Only the first outcome counts; a request that completes twice cannot replace it.
  void put(Outcome value) {
    std::lock_guard lock(mutex);
    if (!outcome) outcome = std::move(value);
    delivered.notify_all();
  }
};

}  // namespace detail

template <class Outcome>
Outcome awaitRequest(const std::function<std::shared_ptr<fp::Progress>(std::function<void(Outcome)>)>& start,
                     const ProgressReport& progress, std::stop_token stop, std::stop_token invalidated) {
  auto mailbox = std::make_shared<detail::Mailbox<Outcome>>();
  const std::shared_ptr<fp::Progress> request = start([mailbox](Outcome value) { mailbox->put(std::move(value)); });
  const auto cancelRequest = [request] {
    if (request) request->cancel();
  };
  // Registered after the start, since it needs the request; a stop requested earlier cancels at
  // once, here.
  const std::stop_callback cancel(stop, cancelRequest);
  const std::stop_callback cancelAtInvalidation(invalidated, cancelRequest);
  // Differs from a first reading of 0 of 0, so that one is reported too.
  std::pair<std::int64_t, std::int64_t> reported{-1, -1};
  std::unique_lock lock(mailbox->mutex);
  while (!mailbox->outcome) {
    if (progress && request) {
      const std::pair<std::int64_t, std::int64_t> now{request->completedUnitCount(), request->totalUnitCount()};
      if (now != reported) {
        reported = now;
        // Released during the callback, so that the outcome can be delivered meanwhile. Its
        // notification would then be missed, hence the `continue` back to the loop's check.
        lock.unlock();
        progress(now.first, now.second);
        lock.lock();
        continue;
      }
    }
    // Nothing signals a change of the counts, so they are polled every 100 ms; an outcome ends the
    // wait at once.
    mailbox->delivered.wait_for(lock, std::chrono::milliseconds(100));
  }
  Outcome outcome = std::move(*mailbox->outcome);
  lock.unlock();
  // Reports the final counts: a request last seen at 30 of 100 may have finished between two
  // polls.
  if (progress && request) progress(request->completedUnitCount(), request->totalUnitCount());
  return outcome;
}

}  // namespace vantrel::host
