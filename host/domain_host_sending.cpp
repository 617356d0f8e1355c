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
#include "platform/base/at_scope_end.h"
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

// The changes of one pass: which are on their way, which wait, and what the
// senders answered. Senders are threads of the pass, joined when it is
// destroyed, before anything their work uses goes.
class DomainHost::SendPass {
 public:
  SendPass(DomainHost& host, std::stop_token stop, const ProgressReport& progress, std::set<std::int64_t>& attempted)
      : host_(host), stop_(std::move(stop)), attempted_(attempted) {
    if (progress) {
      shown_ = [this, &progress](std::int64_t completed, std::int64_t total) {
        std::lock_guard lock(progressMutex_);
        progress(completed, total);
      };
    }
  }

  // Sends until nothing more may go now; throws what a sender threw, or a
  // cancellation when `stop` was requested.
  void run();

 private:
  // What the senders share with the pass's thread, under `mutex`.
  struct Outbox {
    std::mutex mutex;
    std::condition_variable_any answered;
    std::map<std::int64_t, bool> out;                     // rows on their way, and whether each was ordered when sent
    std::set<fp::ItemIdentifier> identifiers;             // their identifiers as sent
    std::vector<std::pair<std::int64_t, bool>> finished;  // rows answered, and whether to send again at once
    std::exception_ptr error;                             // the first a sender threw
  };
  // A copy of the outbox's state, taken under its lock.
  struct Seen {
    std::map<std::int64_t, bool> out;
    std::set<fp::ItemIdentifier> identifiers;
    std::vector<std::pair<std::int64_t, bool>> finished;
  };

  Seen awaitRoomForASender();
  // Marks rows a sender asked to send again at once; true when any was.
  bool markResends(const std::vector<std::pair<std::int64_t, bool>>& finished);
  bool halted() const;
  bool orderedOut(const std::map<std::int64_t, bool>& out) const;
  // The next change to send now, none when every candidate must wait.
  std::optional<ReplicaItem> next(const Seen& seen);
  std::optional<ReplicaItem> nextDeferred(const std::set<fp::ItemIdentifier>& identifiers);
  std::optional<ReplicaItem> nextQueued(const Seen& seen);
  void send(ReplicaItem item);
  // On a sender's thread: sends `item` and puts its answer in the outbox.
  void sendAndReport(const ReplicaItem& item);
  void awaitAnAnswer();
  // Waits until no change is on its way, then throws what a sender threw.
  void drain();
  void readQueue();

  DomainHost& host_;
  const std::stop_token stop_;
  std::mutex progressMutex_;           // one progress report at a time
  ProgressReport shown_;               // the caller's, one report at a time
  std::set<std::int64_t>& attempted_;  // rows sent in this pass (or on their way)
  Outbox outbox_;
  std::map<std::int64_t, int> resent_;  // rows sent again at once, and how often
  std::vector<ReplicaItem> queue_;      // the pending changes as last read, in order
  std::size_t cursor_ = 0;              // the first of `queue_` not looked at yet
  bool sentSinceRead_ = true;           // read again when the queue ran out
  std::deque<ReplicaItem> deferred_;    // passed over while their folder's creation is out
  TaskSet senders_;                     // declared last: joined first
};

void DomainHost::SendPass::run() {
  for (;;) {
    const Seen seen = awaitRoomForASender();
    const bool readAgain = markResends(seen.finished);
    if (halted()) return drain();
    if (stop_.stop_requested()) {
      drain();
      throwIfCancelled(stop_);
    }
    if (readAgain) {
      readQueue();
      deferred_.clear();
    }
    if (std::optional<ReplicaItem> item = next(seen)) {
      send(std::move(*item));
      continue;
    }
    if (!seen.out.empty() || !deferred_.empty()) {
      awaitAnAnswer();
      // Changes made meanwhile may go beside those still out.
      if (cursor_ >= queue_.size()) {
        queue_ = host_.replica_.pendingChanges();
        cursor_ = 0;
      }
      continue;
    }
    if (!sentSinceRead_) return;  // the last reading had nothing more to send now
    readQueue();
  }
}

DomainHost::SendPass::Seen DomainHost::SendPass::awaitRoomForASender() {
  Seen seen;
  std::unique_lock lock(outbox_.mutex);
  outbox_.answered.wait(lock, [&] { return outbox_.out.size() < kSenders || outbox_.error; });
  seen.finished.swap(outbox_.finished);
  seen.out = outbox_.out;
  seen.identifiers = outbox_.identifiers;
  if (outbox_.error) {
    lock.unlock();
    drain();
  }
  return seen;
}

bool DomainHost::SendPass::markResends(const std::vector<std::pair<std::int64_t, bool>>& finished) {
  bool any = false;
  for (const auto& [row, again] : finished) {
    // Sent again at once, ahead of what came after it: the queue is read afresh.
    if (again && ++resent_[row] <= kResends) {
      attempted_.erase(row);
      any = true;
    }
  }
  return any;
}

bool DomainHost::SendPass::halted() const {
  std::lock_guard lock(host_.mutex_);
  return host_.sendingHalted();
}

// Whether a change on its way holds back everything after it. Read afresh:
// a creation out may have been removed or moved meanwhile.
bool DomainHost::SendPass::orderedOut(const std::map<std::int64_t, bool>& out) const {
  return std::ranges::any_of(out, [&](const auto& entry) {
    if (entry.second) return true;
    const std::optional<ReplicaItem> now = host_.replica_.itemAtRow(entry.first);
    return now && isOrdered(*now);
  });
}

std::optional<ReplicaItem> DomainHost::SendPass::next(const Seen& seen) {
  if (orderedOut(seen.out)) return std::nullopt;
  if (std::optional<ReplicaItem> item = nextDeferred(seen.identifiers)) return item;
  return nextQueued(seen);
}

std::optional<ReplicaItem> DomainHost::SendPass::nextDeferred(const std::set<fp::ItemIdentifier>& identifiers) {
  for (auto it = deferred_.begin(); it != deferred_.end();) {
    std::optional<ReplicaItem> now = host_.replica_.itemAtRow(it->row);
    if (now && now->pending != PendingChange::none && !attempted_.contains(now->row)) {
      if (host_.readyToSend(*now)) {
        deferred_.erase(it);
        return now;
      }
      // Its folder's creation is still out: it keeps waiting for that.
      if (identifiers.contains(now->properties.parent)) {
        ++it;
        continue;
      }
    }
    it = deferred_.erase(it);  // sent, gone, or waiting for another pass
  }
  return std::nullopt;
}

std::optional<ReplicaItem> DomainHost::SendPass::nextQueued(const Seen& seen) {
  while (cursor_ < queue_.size()) {
    const std::int64_t row = queue_[cursor_].row;
    std::optional<ReplicaItem> now = attempted_.contains(row) ? std::nullopt : host_.replica_.itemAtRow(row);
    if (!now || now->pending == PendingChange::none || host_.refusedRecently(*now)) {
      ++cursor_;
      continue;
    }
    const bool ordered = isOrdered(*now);
    // What came before is answered first.
    if (ordered && (!seen.out.empty() || !deferred_.empty())) return std::nullopt;
    ++cursor_;
    if (host_.readyToSend(*now)) return now;
    if (!ordered && seen.identifiers.contains(now->properties.parent)) deferred_.push_back(std::move(*now));
  }
  return std::nullopt;
}

void DomainHost::SendPass::send(ReplicaItem item) {
  const bool ordered = isOrdered(item);
  {
    std::lock_guard lock(outbox_.mutex);
    outbox_.out.emplace(item.row, ordered);
    outbox_.identifiers.insert(item.properties.identifier);
  }
  attempted_.insert(item.row);
  sentSinceRead_ = true;
  try {
    senders_.spawn([this, item](std::stop_token) { sendAndReport(item); });
  } catch (...) {
    std::lock_guard lock(outbox_.mutex);
    outbox_.out.erase(item.row);
    outbox_.identifiers.erase(item.properties.identifier);
    throw;
  }
}

void DomainHost::SendPass::sendAndReport(const ReplicaItem& item) {
  bool again = false;
  std::exception_ptr error;
  try {
    again = host_.sendChange(item, stop_, shown_);
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(outbox_.mutex);
    outbox_.out.erase(item.row);
    outbox_.identifiers.erase(item.properties.identifier);
    outbox_.finished.emplace_back(item.row, again);
    if (error && !outbox_.error) outbox_.error = error;
  }
  outbox_.answered.notify_all();
}

void DomainHost::SendPass::awaitAnAnswer() {
  std::unique_lock lock(outbox_.mutex);
  outbox_.answered.wait(lock, [&] { return !outbox_.finished.empty() || outbox_.error; });
}

void DomainHost::SendPass::drain() {
  std::unique_lock lock(outbox_.mutex);
  outbox_.answered.wait(lock, [&] { return outbox_.out.empty(); });
  if (outbox_.error) std::rethrow_exception(outbox_.error);
}

void DomainHost::SendPass::readQueue() {
  queue_ = host_.replica_.pendingChanges();
  cursor_ = 0;
  sentSinceRead_ = false;
}

bool DomainHost::sendingHalted() const {
  return paused_ || (retryAt_ != Clock::TimePoint{} && options_.clock->now() < retryAt_);
}

void DomainHost::sendPendingChanges(std::stop_token stop, const ProgressReport& progress) {
  // One pass at a time, or two would send the same change twice.
  {
    std::unique_lock lock(mutex_);
    sendEnded_.wait(lock, stop, [&] { return !sending_; });
    throwIfCancelled(stop);
    sending_ = true;
  }
  const AtScopeEnd endSending([this] {
    std::lock_guard lock(mutex_);
    sending_ = false;
    sendEnded_.notify_all();
  });
  {
    std::lock_guard lock(mutex_);
    changesWaiting_ = false;
    if (paused_) return;
    if (sendingHalted()) {
      changesWaiting_ = true;
      return;
    }
  }
  std::set<std::int64_t> attempted;  // rows sent in this pass (or on their way)
  // Once the pass's senders are joined, whether it ended or threw.
  const AtScopeEnd tellSent([&] {
    if (!attempted.empty()) tellSentObserver();
  });
  SendPass(*this, stop, progress, attempted).run();
}

void DomainHost::tellSentObserver() noexcept {
  std::function<void()> sent;
  {
    std::lock_guard lock(mutex_);
    sent = sent_;
  }
  if (!sent) return;
  try {
    sent();
  } catch (const std::exception& error) {
    logger().error("Settling after a send failed: %{public}s", {error.what()});
  }
}

}  // namespace vantrel::host
