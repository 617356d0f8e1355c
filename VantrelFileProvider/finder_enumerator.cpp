/*
 * Answers the system's listing, change and anchor requests from a workspace's index. Each public
 * call only reads the size limit where one applies and starts a task; a private counterpart then
 * checks the binding, works inside guarded(), checks again and reports to the observer or
 * completion. The anchor remembered by answerAnchor() is later handed to the index by listPage(),
 * which is why it sits behind a mutex.
 */
#include "VantrelFileProvider/finder_enumerator.h"

#include <utility>
#include <vector>

#include "VantrelFileProvider/domain_context.h"
#include "VantrelFileProvider/extension_context.h"
#include "VantrelFileProvider/finder_error.h"
#include "VantrelFileProvider/finder_item.h"
#include "platform/base/error.h"
#include "platform/fileprovider/page.h"
#include "sync/client/retry.h"
#include "sync/engine/engine_errors.h"
#include "sync/engine/workspace_access.h"
#include "sync/foundation/json_coding.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace {

constexpr int kLargestLimit = 200;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `bytes` read as JSON of T; `refusal` when they are not.
template <class T>
T decodeOr(const Bytes& bytes, const SyncError& refusal) {
  // Any decoding failure becomes the caller's refusal, so a malformed marker or anchor from the
  // system ends like a stale one and never surfaces as a JSON error.
  try {
    return json::decode<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (...) {
    throw refusal;
  }
}

}  // namespace

int enumerationLimit(std::optional<int> suggested) noexcept {
  if (!suggested) return kLargestLimit;
  // Zero and negative suggestions land here too: 0 gives 1, 50 stays 50 and 500 becomes 200.
  if (*suggested < 2) return 1;
  return *suggested > kLargestLimit ? kLargestLimit : *suggested;
}

FinderEnumerator::FinderEnumerator(std::shared_ptr<ExtensionContext> context, Scope scope)
    : context_(std::move(context)), scope_(std::move(scope)) {}

void FinderEnumerator::invalidate() { tasks_.invalidate(); }

template <class Step>
auto FinderEnumerator::guarded(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    // The refresh comes before the rethrow, and the original error still reaches the caller.
    // Checks made ahead of guarded() do not trigger it.
    if (isServiceError(std::current_exception(), SyncError::ServiceCode::forbidden)) context_->owner().refresh();
    throw;
  }
}

std::optional<Anchor> FinderEnumerator::captured() const {
  std::lock_guard lock(capturedMutex_);
  return captured_;
}

void FinderEnumerator::currentSyncAnchor(AnchorCompletion completion) {
  // The first callback borrows completion, so it is usable only until this call returns; the work
  // callback outlives the call and therefore holds a copy.
  tasks_.start([&completion] { completion(std::nullopt); },
               [this, completion](std::stop_token stop) { answerAnchor(completion, std::move(stop)); });
}

void FinderEnumerator::answerAnchor(const AnchorCompletion& completion, std::stop_token stop) {
  std::optional<Anchor> anchor;
  try {
    context_->requireActive();
    anchor = guarded([&] {
      Anchor fresh = context_->sync().finderAnchor(stop);
      // The binding may have changed while the anchor was fetched, so a result obtained under the
      // old one is discarded.
      context_->requireActive();
      return fresh;
    });
    // Cancelled work leaves captured_ as it was. The lock ends with the try block, so completion
    // runs without holding it.
    throwIfCancelled(stop);
    std::lock_guard lock(capturedMutex_);
    captured_ = anchor;
  } catch (...) {
    finderError(std::current_exception());  // logs what has no File Provider code
    return completion(std::nullopt);
  }
  completion(bytesOf(json::encodeText(*anchor)));
}

void FinderEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) {
  // Read on the caller's thread, before the task starts.
  const int limit = enumerationLimit(observer->suggestedPageSize());
  tasks_.start(
      [&observer] {
        observer->finishEnumeratingWithError(userCancelledError());
      },
      [this, observer, page = std::move(page), limit](std::stop_token stop) {
        listPage(*observer, page, limit, std::move(stop));
      });
}

void FinderEnumerator::listPage(fp::EnumerationObserver& observer, const fp::Page& page, int limit,
                                std::stop_token stop) {
  LocalPage local;
  try {
    context_->requireActive();
    local = guarded([&] {
      std::optional<PagePosition> position;
      // An initial page has no position, so the listing starts at the first item; any other page
      // must decode to the position that an earlier page returned.
      if (!fp::isInitialPage(page)) position = decodeOr<PagePosition>(page, SyncError::invalidPage());
      LocalPage read = context_->sync().finderPage(scope_, captured(), position, limit, stop);
      context_->requireActive();
      return read;
    });
    throwIfCancelled(stop);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    // Swapped before finderError() maps it, so an expired position and an unreadable marker are
    // reported alike.
    if (isSyncError(error, SyncError::Case::expiredAnchor)) error = std::make_exception_ptr(SyncError::invalidPage());
    return observer.finishEnumeratingWithError(finderError(error));
  }
  // Stays none when the index has nothing further, which ends the listing.
  std::optional<fp::Page> next;
  if (local.next) next = bytesOf(json::encodeText(*local.next));
  std::vector<std::shared_ptr<const fp::Item>> items;
  items.reserve(local.items.size());
  for (auto& model : local.items) items.push_back(context_->item(std::move(model)));
  observer.didEnumerate(std::move(items));
  observer.finishEnumerating(std::move(next));
}

void FinderEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) {
  const int limit = enumerationLimit(observer->suggestedBatchSize());
  tasks_.start(
      [&observer] {
        observer->finishEnumeratingWithError(userCancelledError());
      },
      [this, observer, anchor = std::move(anchor), limit](std::stop_token stop) {
        listChanges(*observer, anchor, limit, std::move(stop));
      });
}

void FinderEnumerator::listChanges(fp::ChangeObserver& observer, const fp::SyncAnchor& anchor, int limit,
                                   std::stop_token stop) {
  LocalChanges changes;
  try {
    DomainContext& owner = context_->owner();
    // Only the working set of a legacy domain with a push environment refreshes the catalog here.
    // Being offline is tolerated and the work goes on; any other failure ends the batch with an
    // error.
    if (owner.legacy() && owner.settings().finderPushEnvironment() && scope_ == Scope::workingSet()) {
      try {
        owner.refreshCatalog(stop);
      } catch (...) {
        if (!isOfflineError(std::current_exception())) throw;
      }
    }
    const Anchor since = decodeOr<Anchor>(anchor, SyncError::expiredAnchor());
    context_->requireActive();
    changes = guarded([&] {
      // Called for its effect, with the returned anchor unused: it brings the index up to date so
      // that the read below includes the latest changes.
      context_->sync().finderAnchor(stop);
      LocalChanges read = context_->sync().index().changes(scope_, since, std::nullopt, limit);
      // Checked again before anything is reported, so the observer gets no changes read under a
      // binding that has since ended.
      context_->requireActive();
      return read;
    });
    throwIfCancelled(stop);
  } catch (...) {
    return observer.finishEnumeratingWithError(finderError(std::current_exception()));
  }
  const auto& workspace = context_->sync().mount().workspace;
  std::vector<fp::ItemIdentifier> removed;
  removed.reserve(changes.removals.size());
  // Removed items have only an id left, so the identifier is built from it, in the form that
  // matches the kind of domain.
  for (const auto& id : changes.removals) {
    removed.push_back(context_->account() ? context_->account()->identifier(workspace, id)
                                          : finderIdentifier(workspace, id));
  }
  std::vector<std::shared_ptr<const fp::Item>> updated;
  updated.reserve(changes.updates.size());
  for (auto& model : changes.updates) updated.push_back(context_->item(std::move(model)));
  observer.didDeleteItems(std::move(removed));
  observer.didUpdate(std::move(updated));
  // The anchor belongs to this batch, and `more` tells the system to ask again from it for the
  // rest.
  observer.finishEnumeratingChanges(bytesOf(json::encodeText(changes.anchor)), changes.more);
}

}  // namespace vantrel
