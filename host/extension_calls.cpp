/*
 * Turns the enumerator's callback calls into blocking ones, and converts items between the
 * extension's form and the replica's. Each blocking call makes a shared reply or observer, ties
 * the stop token to the enumerator, starts the call and sleeps in Reply::take until an answer is
 * put. It then checks for cancellation before it looks at the error or the result. The conversions
 * at the end hold no state.
 */
#include "host/extension_calls.h"

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/fileprovider/basic_item.h"

namespace vantrel::host {
namespace {

// The one answer of an enumeration call, delivered from any thread.
template <class Answer>
class Reply {
 public:
  // The first answer wins. answer_ stays engaged even after take has moved its value out, so a
  // late or second answer is dropped.
  void put(Answer answer) {
    std::lock_guard lock(mutex_);
    if (!answer_) answer_ = std::move(answer);
    delivered_.notify_all();
  }
  // Waits without a time limit, so the call must answer even when it is cancelled. Call it once:
  // the value is moved out.
  Answer take() {
    std::unique_lock lock(mutex_);
    delivered_.wait(lock, [&] { return answer_.has_value(); });
    return std::move(*answer_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable delivered_;
  std::optional<Answer> answer_;
};

// A null error means that `listed` is the result; with an error, `listed` is empty.
struct PageAnswer {
  ListedItems listed;
  std::exception_ptr error;
};

// Gathers a page that may arrive in several didEnumerate calls, perhaps from different threads,
// and answers once at the finish.
class PageObserver final : public fp::EnumerationObserver {
 public:
  explicit PageObserver(std::optional<int> size) : size_(size) {}
  void didEnumerate(std::vector<std::shared_ptr<const fp::Item>> items) override {
    std::lock_guard lock(mutex_);
    for (auto& item : items) {
      // Null items are dropped here, so users of the list need no check.
      if (item) items_.push_back(std::move(item));
    }
  }
  void finishEnumerating(std::optional<fp::Page> nextPage) override {
    std::lock_guard lock(mutex_);
    reply.put({{std::move(items_), std::move(nextPage)}, nullptr});
  }
  // Items gathered before the error are not passed on: the page fails as a whole.
  void finishEnumeratingWithError(std::exception_ptr error) override { reply.put({{}, std::move(error)}); }
  std::optional<int> suggestedPageSize() const override { return size_; }

  Reply<PageAnswer> reply;

 private:
  const std::optional<int> size_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<const fp::Item>> items_;
};

struct BatchAnswer {
  ChangedItems changed;
  std::exception_ptr error;
};

// Works as PageObserver does, for changes. Updates and deletions keep their order within each
// list, but not how they were interleaved.
class BatchObserver final : public fp::ChangeObserver {
 public:
  explicit BatchObserver(std::optional<int> size) : size_(size) {}
  void didUpdate(std::vector<std::shared_ptr<const fp::Item>> items) override {
    std::lock_guard lock(mutex_);
    for (auto& item : items) {
      if (item) changed_.updated.push_back(std::move(item));
    }
  }
  void didDeleteItems(std::vector<fp::ItemIdentifier> identifiers) override {
    std::lock_guard lock(mutex_);
    changed_.deleted.insert(changed_.deleted.end(), identifiers.begin(), identifiers.end());
  }
  void finishEnumeratingChanges(fp::SyncAnchor anchor, bool moreComing) override {
    std::lock_guard lock(mutex_);
    changed_.anchor = std::move(anchor);
    changed_.moreComing = moreComing;
    reply.put({std::move(changed_), nullptr});
  }
  void finishEnumeratingWithError(std::exception_ptr error) override { reply.put({{}, std::move(error)}); }
  std::optional<int> suggestedBatchSize() const override { return size_; }

  Reply<BatchAnswer> reply;

 private:
  const std::optional<int> size_;
  std::mutex mutex_;
  ChangedItems changed_;
};

// Invalidates the enumerator when `stop` is requested, so that its running
// call answers at once.
std::stop_callback<std::function<void()>> invalidateOnStop(fp::Enumerator& enumerator,
                                                            const std::stop_token& stop) {
  // If stop was requested earlier, the enumerator is invalidated right here, before the call
  // starts. Destroying the callback waits for an invalidate running on another thread, so the
  // captured reference is not used after the caller returns.
  return std::stop_callback<std::function<void()>>(stop, [&enumerator] { enumerator.invalidate(); });
}

}  // namespace

std::optional<fp::SyncAnchor> currentSyncAnchor(fp::Enumerator& enumerator, std::stop_token stop) {
  // The answer is itself optional: "no anchor" still engages the outer optional in Reply, so take
  // returns it instead of waiting on.
  auto reply = std::make_shared<Reply<std::optional<fp::SyncAnchor>>>();
  const auto cancel = invalidateOnStop(enumerator, stop);
  enumerator.currentSyncAnchor([reply](std::optional<fp::SyncAnchor> anchor) { reply->put(std::move(anchor)); });
  std::optional<fp::SyncAnchor> anchor = reply->take();
  throwIfCancelled(stop);
  return anchor;
}

ListedItems listPage(fp::Enumerator& enumerator, const fp::Page& page, std::optional<int> pageSize,
                     std::stop_token stop) {
  // Shared with the enumerator, which may still hold the observer after this function has
  // returned.
  auto observer = std::make_shared<PageObserver>(pageSize);
  const auto cancel = invalidateOnStop(enumerator, stop);
  enumerator.enumerateItems(observer, page);
  PageAnswer answer = observer->reply.take();
  // Comes before the error, so that a stopped call ends in CancellationError and not in whatever
  // error the invalidation caused. A page that arrived whole is dropped as well.
  throwIfCancelled(stop);
  if (answer.error) std::rethrow_exception(answer.error);
  return std::move(answer.listed);
}

ChangedItems changesSince(fp::Enumerator& enumerator, const fp::SyncAnchor& anchor,
                          std::optional<int> batchSize, std::stop_token stop) {
  auto observer = std::make_shared<BatchObserver>(batchSize);
  const auto cancel = invalidateOnStop(enumerator, stop);
  enumerator.enumerateChanges(observer, anchor);
  BatchAnswer answer = observer->reply.take();
  throwIfCancelled(stop);
  if (answer.error) std::rethrow_exception(answer.error);
  return std::move(answer.changed);
}

StoredVersion storedVersion(const fp::ItemVersion& version) {
  return {version.contentVersion, version.metadataVersion};
}

fp::ItemVersion itemVersion(const StoredVersion& version) { return {version.content, version.metadata}; }

// What the item does not tell is left unset: without a content type, for example, neither
// contentType nor isFolder is assigned.
ItemProperties propertiesOf(const fp::Item& item) {
  ItemProperties properties;
  properties.identifier = item.itemIdentifier();
  properties.parent = item.parentItemIdentifier();
  properties.filename = item.filename();
  if (auto type = item.contentType()) {
    properties.contentType = type->identifier();
    properties.isFolder = *type == fp::ContentType::folder();
  }
  // A size below zero tells nothing of the file: it is kept as unknown, so
  // that no listing shows it and no fetch is measured against it.
  if (const auto size = item.documentSize(); size && *size >= 0) properties.size = size;
  if (auto version = item.itemVersion()) properties.version = storedVersion(*version);
  properties.capabilities = item.capabilities().rawValue();
  properties.userInfo = item.userInfo();
  return properties;
}

// The way back from propertiesOf. The initial values stand for what the properties lack.
std::shared_ptr<const fp::Item> itemOf(const ItemProperties& properties) {
  fp::BasicItem::Properties basic{properties.identifier, properties.parent, properties.filename,
                                  std::nullopt,          std::nullopt,      fp::ContentPolicy::inherited,
                                  std::nullopt,          fp::Capabilities::all, {}};
  if (properties.contentType) basic.contentType = fp::ContentType(*properties.contentType);
  // Set after contentType, so the folder flag wins over a stored type that differs.
  if (properties.isFolder) basic.contentType = fp::ContentType::folder();
  basic.documentSize = properties.size;
  if (properties.version) basic.version = itemVersion(*properties.version);
  // Properties without stored capabilities leave the item with Capabilities::all from above.
  if (properties.capabilities) basic.capabilities = fp::Capabilities(*properties.capabilities);
  basic.userInfo = properties.userInfo;
  return std::make_shared<fp::BasicItem>(std::move(basic));
}

}  // namespace vantrel::host
