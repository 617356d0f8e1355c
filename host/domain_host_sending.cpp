// The sending of a DomainHost's pending changes: several at a time, in an
// order that the service can follow.
//
// A pass reads the pending changes in the order they were first made and
// keeps up to kSenders of them on their way at once, each on a thread of the
// pass, joined before the pass ends. What may go together:
// - one change per item at a time: an item's next change waits for the
//   answer to the one out;
// - an item made in a new folder (or moved into one) waits until the
//   folder's creation is answered, which gives the folder its identifier on
//   the service;
// - a move, a rename or a removal is ordered: it waits until every change
//   before it has been answered, and every change after it waits for its
//   answer, since it changes which names are free and which folders are
//   empty (a lock renamed over its file, then made again; a file moved out
//   of a folder that is then removed). A creation that becomes one of those
//   while it is out holds back what comes after it the same way.
// Creations and new contents, most of what a program writes, go side by side.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "host/domain_host.h"
#include "host/replica/replica_files.h"
#include "platform/base/error.h"
#include "platform/base/task_set.h"
#include "platform/log/logger.h"

namespace vantrel::host {
namespace {

const log::Logger& logger() {
  static const log::Logger* instance = new log::Logger("com.vantrel.host", "writes");
  return *instance;
}

// Changes on their way at once: enough to hide a round trip's wait behind
// others, few enough not to crowd the service or the extension.
constexpr std::size_t kSenders = 4;
// How often a change is sent again at once within a pass (children deleted
// first, a new base version) before it waits for the next pass.
constexpr int kResends = 3;

bool isContainer(const fp::ItemIdentifier& identifier) {
  return identifier == fp::ItemIdentifier::rootContainer() || identifier == fp::ItemIdentifier::trashContainer();
}

// A change that frees or takes names and places on the service: see above.
bool isOrdered(const ReplicaItem& item) {
  return item.pending == PendingChange::remove ||
         (item.pending == PendingChange::modify && (item.pendingFields & (kFieldFilename | kFieldParent)) != 0);
}

}  // namespace

bool DomainHost::readyToSend(ReplicaItem& item) const {
  // A new item waits for its new parent to have its final identifier. The
  // parent's creation may be answered between reading the item and its
  // parent: the item is then read again, under the parent's final identifier.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (isContainer(item.properties.parent)) return true;
    if (const std::optional<ReplicaItem> parent = replica_.item(item.properties.parent)) {
      return parent->pending != PendingChange::create;
    }
    std::optional<ReplicaItem> again = replica_.itemAtRow(item.row);
    if (!again || again->pending == PendingChange::none) return false;
    if (again->properties.parent == item.properties.parent) return true;  // unknown: the extension tells
    item = std::move(*again);
  }
  return false;
}

void DomainHost::sendPendingChanges(std::stop_token stop, const ProgressReport& progress) {
  // One pass at a time, or two would send the same change twice.
  {
    std::unique_lock lock(mutex_);
    sendEnded_.wait(lock, stop, [&] { return !sending_; });
    throwIfCancelled(stop);
    sending_ = true;
  }
  struct EndSending {
    DomainHost& host;
    ~EndSending() {
      std::lock_guard lock(host.mutex_);
      host.sending_ = false;
      host.sendEnded_.notify_all();
    }
  } endSending{*this};
  const auto halted = [this] {
    return paused_ || (retryAt_ != Clock::TimePoint{} && options_.clock->now() < retryAt_);
  };
  {
    std::lock_guard lock(mutex_);
    changesWaiting_ = false;
    if (paused_) return;
    if (halted()) {
      changesWaiting_ = true;
      return;
    }
  }
  std::set<std::int64_t> attempted;  // rows sent in this pass (or on their way)
  struct TellSent {
    DomainHost& host;
    const std::set<std::int64_t>& attempted;
    ~TellSent() {
      if (attempted.empty()) return;
      std::function<void()> sent;
      {
        std::lock_guard lock(host.mutex_);
        sent = host.sent_;
      }
      if (!sent) return;
      try {
        sent();
      } catch (const std::exception& error) {
        logger().error("Settling after a send failed: %{public}s", {error.what()});
      }
    }
  } tellSent{*this, attempted};

  // What the senders share with this thread, under `mutex`.
  struct Outbox {
    std::mutex mutex;
    std::condition_variable_any answered;
    std::map<std::int64_t, bool> out;           // rows on their way, and whether each was ordered when sent
    std::set<fp::ItemIdentifier> identifiers;   // their identifiers as sent
    std::vector<std::pair<std::int64_t, bool>> finished;  // rows answered, and whether to send again at once
    std::exception_ptr error;                   // the first a sender threw
    std::mutex progressMutex;                   // one progress report at a time
  } outbox;
  const ProgressReport shown = progress ? ProgressReport([&](std::int64_t completed, std::int64_t total) {
    std::lock_guard lock(outbox.progressMutex);
    progress(completed, total);
  })
                                        : ProgressReport();
  std::map<std::int64_t, int> resent;  // rows sent again at once, and how often
  std::vector<ReplicaItem> queue;      // the pending changes as last read, in order
  std::size_t cursor = 0;              // the first of `queue` not looked at yet
  bool sentSinceRead = true;           // read again when the queue ran out
  std::deque<ReplicaItem> deferred;    // passed over while their folder's creation is out

  // Whether a change on its way holds back everything after it. Read afresh:
  // a creation out may have been removed or moved meanwhile.
  const auto orderedOut = [&](const std::map<std::int64_t, bool>& out) {
    return std::ranges::any_of(out, [&](const auto& entry) {
      if (entry.second) return true;
      const std::optional<ReplicaItem> now = replica_.itemAtRow(entry.first);
      return now && isOrdered(*now);
    });
  };
  // The next change to send now, none when every candidate must wait.
  const auto next = [&](const std::map<std::int64_t, bool>& out,
                        const std::set<fp::ItemIdentifier>& identifiers) -> std::optional<ReplicaItem> {
    if (orderedOut(out)) return std::nullopt;
    for (auto it = deferred.begin(); it != deferred.end();) {
      std::optional<ReplicaItem> now = replica_.itemAtRow(it->row);
      if (now && now->pending != PendingChange::none && !attempted.contains(now->row)) {
        if (readyToSend(*now)) {
          deferred.erase(it);
          return now;
        }
        // Its folder's creation is still out: it keeps waiting for that.
        if (identifiers.contains(now->properties.parent)) {
          ++it;
          continue;
        }
      }
      it = deferred.erase(it);  // sent, gone, or waiting for another pass
    }
    while (cursor < queue.size()) {
      const std::int64_t row = queue[cursor].row;
      std::optional<ReplicaItem> now = attempted.contains(row) ? std::nullopt : replica_.itemAtRow(row);
      if (!now || now->pending == PendingChange::none || refusedRecently(*now)) {
        ++cursor;
        continue;
      }
      if (isOrdered(*now)) {
        if (!out.empty() || !deferred.empty()) return std::nullopt;  // what came before is answered first
        ++cursor;
        if (readyToSend(*now)) return now;
        continue;
      }
      ++cursor;
      if (readyToSend(*now)) return now;
      if (identifiers.contains(now->properties.parent)) deferred.push_back(std::move(*now));
    }
    return std::nullopt;
  };

  TaskSet senders;  // declared last: joined before what its work uses goes
  const auto send = [&](ReplicaItem item, bool ordered) {
    {
      std::lock_guard lock(outbox.mutex);
      outbox.out.emplace(item.row, ordered);
      outbox.identifiers.insert(item.properties.identifier);
    }
    attempted.insert(item.row);
    sentSinceRead = true;
    const auto work = [&, item](std::stop_token) {
      bool again = false;
      std::exception_ptr error;
      try {
        again = sendChange(item, stop, shown);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(outbox.mutex);
        outbox.out.erase(item.row);
        outbox.identifiers.erase(item.properties.identifier);
        outbox.finished.emplace_back(item.row, again);
        if (error && !outbox.error) outbox.error = error;
      }
      outbox.answered.notify_all();
    };
    try {
      senders.spawn(work);
    } catch (...) {
      std::lock_guard lock(outbox.mutex);
      outbox.out.erase(item.row);
      outbox.identifiers.erase(item.properties.identifier);
      throw;
    }
  };
  // Waits until no change is on its way, then throws what a sender threw.
  const auto drain = [&] {
    std::unique_lock lock(outbox.mutex);
    outbox.answered.wait(lock, [&] { return outbox.out.empty(); });
    if (outbox.error) std::rethrow_exception(outbox.error);
  };

  for (;;) {
    std::map<std::int64_t, bool> out;
    std::set<fp::ItemIdentifier> identifiers;
    std::vector<std::pair<std::int64_t, bool>> finished;
    {
      std::unique_lock lock(outbox.mutex);
      outbox.answered.wait(lock, [&] { return outbox.out.size() < kSenders || outbox.error; });
      finished.swap(outbox.finished);
      out = outbox.out;
      identifiers = outbox.identifiers;
      if (outbox.error) {
        lock.unlock();
        drain();
      }
    }
    bool readAgain = false;
    for (const auto& [row, again] : finished) {
      // Sent again at once, ahead of what came after it: the queue is read afresh.
      if (again && ++resent[row] <= kResends) {
        attempted.erase(row);
        readAgain = true;
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (halted()) return drain();
    }
    if (stop.stop_requested()) {
      drain();
      throwIfCancelled(stop);
    }
    if (readAgain) {
      queue = replica_.pendingChanges();
      cursor = 0;
      deferred.clear();
      sentSinceRead = false;
    }
    if (std::optional<ReplicaItem> item = next(out, identifiers)) {
      const bool ordered = isOrdered(*item);
      send(std::move(*item), ordered);
      continue;
    }
    if (!out.empty() || !deferred.empty()) {
      // Something must be answered first.
      {
        std::unique_lock lock(outbox.mutex);
        outbox.answered.wait(lock, [&] { return !outbox.finished.empty() || outbox.error; });
      }
      if (cursor >= queue.size()) {
        // Changes made meanwhile may go beside those still out.
        queue = replica_.pendingChanges();
        cursor = 0;
      }
      continue;
    }
    if (!sentSinceRead) return;  // the last reading had nothing more to send now
    queue = replica_.pendingChanges();
    cursor = 0;
    sentSinceRead = false;
  }
}

}  // namespace vantrel::host
