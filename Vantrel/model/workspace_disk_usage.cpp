/*
 * Walks the set of downloaded File Provider items page by page and uses that walk for two jobs:
 * adding up disk space per workspace and evicting a workspace's trashed items. The enumerator
 * reports each page to an observer while the calling thread blocks until the page finishes, then
 * runs the visitor itself. Visitors can therefore change their captured state without a lock.
 * Errors and cancellation leave through the walk, which invalidates the enumerator before passing
 * them on.
 */
#include "Vantrel/model/workspace_disk_usage.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Vantrel/model/finder_reveal.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/fileprovider/content_type.h"
#include "platform/fileprovider/enumeration_observer.h"
#include "platform/fileprovider/enumerator.h"
#include "platform/fileprovider/page.h"

namespace vantrel {

namespace {

// One page of the walk: collects what the enumerator reports (from any
// thread) until its one finish call, which the walking thread waits for.
class MaterializedPage final : public fp::EnumerationObserver {
 public:
  struct Batch {
    std::vector<MaterializedItem> items;
    std::optional<fp::Page> next;
  };

  // May run several times for one page. Each item is reduced to a value record here, so the walk
  // doesn't hold on to the system's item objects.
  void didEnumerate(std::vector<std::shared_ptr<const fp::Item>> items) override {
    std::lock_guard lock(mutex_);
    for (const auto& item : items) items_.push_back(MaterializedItem::of(*item));
  }
  void finishEnumerating(std::optional<fp::Page> nextPage) override {
    finish([&] { next_ = std::move(nextPage); });
  }
  void finishEnumeratingWithError(std::exception_ptr error) override {
    finish([&] { error_ = std::move(error); });
  }
  // Only a hint to the enumerator: the walk ends when no next page is given, not when a page comes
  // back short.
  std::optional<int> suggestedPageSize() const override { return kMaterializedPageSize; }

  // Waits for the finish; throws the page's error or CancellationError.
  Batch wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The wait returns the predicate's value, so a finish that has already arrived wins over a
    // stop request. It throws only when the stop comes while the page is still open.
    if (!finished_.wait(lock, stop, [&] { return done_; })) throw CancellationError();
    // Items reported before the error are dropped with the page; none of them reaches the visitor.
    if (error_) std::rethrow_exception(error_);
    // Moves the results out, so a page can be waited for once.
    return Batch{std::move(items_), std::move(next_)};
  }

 private:
  template <class Record>
  void finish(Record record) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;  // the system finishes a page once; a second finish is ignored
      record();
      done_ = true;
    }
    finished_.notify_all();
  }

  std::mutex mutex_;
  // The `_any` variant is needed because its wait accepts a stop_token.
  std::condition_variable_any finished_;
  std::vector<MaterializedItem> items_;  // reported so far, in order
  std::optional<fp::Page> next_;         // set by finishEnumerating
  std::exception_ptr error_;             // set by finishEnumeratingWithError
  bool done_ = false;                    // a finish call arrived
};

// Which requested workspace `item` belongs to; none for an item of another
// workspace, of another account, or with a foreign identifier.
std::optional<std::string> workspaceOf(const AccountMount& account, const fp::ItemIdentifier& item) {
  try {
    return account.resolve(item).entry.workspace.id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs `step`; a missing-item error means "skip" (false), any other error is
// returned through `failure`.
template <class Step>
bool attempt(Step step, std::exception_ptr& failure) {
  try {
    step();
    return true;
  } catch (...) {
    // Callers tell three outcomes apart: true for done, false with `failure` still null for a
    // missing item, and false with `failure` set for the rest.
    if (!isMissingItemError(std::current_exception())) failure = std::current_exception();
    return false;
  }
}

}  // namespace

const std::string& WorkspaceDiskUsage::message() const noexcept {
  static const std::string none;
  return isAvailable() ? none : std::get<std::string>(value_);
}

MaterializedItem MaterializedItem::of(const fp::Item& item) {
  const std::optional<fp::ContentType> type = item.contentType();
  return MaterializedItem{item.itemIdentifier(), item.parentItemIdentifier(),
                          type.has_value() && type->conformsTo(fp::ContentType::folder())};
}

void visitMaterializedItems(fp::Manager& manager, const std::function<void(const MaterializedItem&)>& visit,
                            std::stop_token stop) {
  const std::shared_ptr<fp::Enumerator> enumerator = manager.enumeratorForMaterializedItems();
  visitMaterializedItems(*enumerator, visit, std::move(stop));
}

void visitMaterializedItems(fp::Enumerator& enumerator, const std::function<void(const MaterializedItem&)>& visit,
                            std::stop_token stop) {
  try {
    // Sits inside the try so that a stop requested before the first page still invalidates the
    // enumerator.
    throwIfCancelled(stop);
    fp::Page page;  // the first page is the empty one
    while (true) {
      // Each page needs a fresh observer because `done_` is never reset. Shared ownership lets the
      // enumerator keep it alive if a cancelled wait leaves before the finish arrives.
      auto observer = std::make_shared<MaterializedPage>();
      enumerator.enumerateItems(observer, page);
      MaterializedPage::Batch batch = observer->wait(stop);
      for (const MaterializedItem& item : batch.items) {
        throwIfCancelled(stop);
        visit(item);
      }
      if (!batch.next) break;
      throwIfCancelled(stop);
      page = std::move(*batch.next);
    }
  } catch (...) {
    enumerator.invalidate();
    throw;
  }
  enumerator.invalidate();
}

std::int64_t allocatedSize(const std::filesystem::path& file) {
  constexpr std::int64_t kBlockSize = 512;
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) throw POSIXError(errno != 0 ? errno : EIO, "lstat");
  if (!S_ISREG(status.st_mode)) return 0;
  // st_blocks counts 512-byte units whatever the file system's own block size is. A 50,000-byte
  // file held in thirteen 4,096-byte blocks reports 104, giving 53,248.
  return static_cast<std::int64_t>(status.st_blocks) * kBlockSize;
}

DiskUsageMap measureDiskUsage(fp::Manager& manager, const AccountMount& account,
                              const std::set<std::string>& workspaceIDs, std::stop_token stop) {
  DiskUsageMap usage;
  for (const std::string& id : workspaceIDs) usage.emplace(id, WorkspaceDiskUsage::bytes(0));
  if (usage.empty()) return usage;
  visitMaterializedItems(
      manager,
      [&](const MaterializedItem& item) {
        if (item.isDirectory) return;
        const std::optional<std::string> workspace = workspaceOf(account, item.identifier);
        if (!workspace) return;
        const auto entry = usage.find(*workspace);
        // The first test drops workspaces that resolve but weren't asked for; the second keeps a
        // recorded failure from being overwritten by a later file's size.
        if (entry == usage.end() || !entry->second.isAvailable()) return;
        std::filesystem::path location;
        std::int64_t size = 0;
        std::exception_ptr failure;
        // The second step needs the location from the first, and && skips it when that fails. The
        // total changes only when both succeed.
        if (attempt([&] { location = manager.userVisibleURL(item.identifier, stop); }, failure) &&
            attempt([&] { size = allocatedSize(location); }, failure)) {
          entry->second = WorkspaceDiskUsage::bytes(entry->second.byteCount() + size);
        } else if (failure) {
          // A cancellation must end the whole walk, not be recorded as this workspace's failure
          // text.
          if (isCancellation(failure)) std::rethrow_exception(failure);
          entry->second = WorkspaceDiskUsage::unavailable(describeError(failure).description);
        }
      },
      stop);
  return usage;
}

void evictTrashedItems(fp::Manager& manager, const AccountMount& account, const std::string& workspaceID,
                       std::stop_token stop) {
  // Evicting takes items out of the set being walked, so the walk finishes before the first
  // eviction.
  std::vector<fp::ItemIdentifier> trashed;
  visitMaterializedItems(
      manager,
      [&](const MaterializedItem& item) {
        // An item that doesn't resolve yields an empty optional, which compares unequal to any
        // workspace ID.
        if (item.parent == fp::ItemIdentifier::trashContainer() && workspaceOf(account, item.identifier) == workspaceID) {
          trashed.push_back(item.identifier);
        }
      },
      stop);
  for (const fp::ItemIdentifier& item : trashed) {
    try {
      manager.evict(item, stop);
    } catch (...) {
      if (!isMissingItemError(std::current_exception())) throw;
    }
  }
}

}  // namespace vantrel
