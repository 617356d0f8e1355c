#include "host/domain_host.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include "host/failed_extension.h"
#include "host/replica/local_name.h"
#include "host/start_recovery.h"
#include "platform/base/at_scope_end.h"
#include "platform/base/error.h"
#include "platform/fileprovider/error.h"
#include "platform/log/logger.h"

namespace vantrel::host {
namespace {

const log::Logger& logger() {
  static const log::Logger* instance = new log::Logger("com.vantrel.host", "driver");
  return *instance;
}

bool isFileProviderError(const std::exception_ptr& error, fp::Error::Code code) {
  const ErrorView view = describeError(error);
  return view.domain == fp::kErrorDomain && view.code == code;
}

// How many times a listing starts over on an expired page before giving up.
constexpr int kListingAttempts = 3;

// A listing's pages reach the replica in batches: what was listed once it is
// kListingBatchItems items and the previous batch is written, or once it is
// kListingBatchLimit items or was listed in kListingBatchTime (these two wait
// for the previous batch). One commit per page spends a large folder's first
// listing rewriting the same index pages, while a bounded batch keeps the
// write lock short, what was listed visible soon and at most two batches in
// memory. When the replica writes more slowly than the extension lists, the
// batches grow to the limit instead of the listing waiting at each one: fewer
// commits rewrite the indexes fewer times.
constexpr std::size_t kListingBatchItems = 5'000;
constexpr std::size_t kListingBatchLimit = 10'000;
constexpr auto kListingBatchTime = std::chrono::seconds(1);

// Writes a listing's batches to the replica, each on a thread of its own
// while the next pages are read, one batch at a time and in order.
class ListingWriter {
 public:
  ListingWriter(Replica& replica, const fp::ItemIdentifier& container, std::int64_t mark)
      : replica_(replica), container_(container), mark_(mark) {}
  // Waits for the batch being written; what it threw is dropped, as the
  // listing that wrote it failed and starts over or gives up.
  ~ListingWriter() {
    if (writing_.valid()) writing_.wait();
  }
  ListingWriter(const ListingWriter&) = delete;
  ListingWriter& operator=(const ListingWriter&) = delete;

  // Starts writing `batch` once the previous batch is written; throws what
  // writing the previous one threw.
  void write(std::vector<ItemProperties> batch) {
    finish();
    writing_ = std::async(std::launch::async, [this, batch = std::move(batch)] {
      replica_.applyReport(container_, {}, batch, std::nullopt, mark_);
    });
  }
  // Whether a batch is being written.
  bool busy() const {
    return writing_.valid() && writing_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }
  // Waits until every batch is written; throws what writing one threw.
  void finish() {
    if (writing_.valid()) writing_.get();
  }

 private:
  Replica& replica_;
  const fp::ItemIdentifier& container_;
  const std::int64_t mark_;
  std::future<void> writing_;  // the batch being written, if any
};

}  // namespace

DomainHost::DomainHost(fp::Domain domain, const std::filesystem::path& replicaFolder,
                       fp::ExtensionFactory factory, fp::ExtensionHostServices services, Options options,
                       std::exception_ptr startError)
    : domain_(std::move(domain)), options_(std::move(options)), replica_(replicaFolder) {
  if (const std::size_t swept = sweepTemporaries(replica_.temporaryDirectory())) {
    logger().info("Removed %{public}s temporary files of domain %{public}s that an earlier run left",
                  {std::to_string(swept), domain_.identifier});
  }
  fp::ExtensionInstance made;
  if (factory && !startError) {
    try {
      factory(services, made);
    } catch (...) {
      startError = std::current_exception();
    }
  }
  if (!made.extension) {
    if (!startError) startError = std::make_exception_ptr(fp::Error(fp::Error::cannotSynchronize));
    logger().error("The extension of domain %{public}s did not start: %{private}s",
                   {domain_.identifier, describeError(startError).description});
    made.extension = std::make_shared<FailedExtension>(startError);
    made.customActions.reset();
  }
  extension_ = std::move(made.extension);
  customActions_ = std::move(made.customActions);
}

DomainHost::~DomainHost() { invalidate(); }

void DomainHost::start() {
  signal(fp::ItemIdentifier::workingSet());
  tasks_.spawn([this](std::stop_token stop) { runLoop(std::move(stop)); });
}

void DomainHost::invalidate() {
  invalidated_.request_stop();
  tasks_.cancelAll();
  tasks_.waitAll();
  std::shared_ptr<fp::ReplicatedExtension> extension;
  {
    std::lock_guard lock(mutex_);
    extension = std::move(extension_);
    customActions_.reset();
    wake_.notify_all();
  }
  if (extension) extension->invalidate();
}

std::shared_ptr<fp::ReplicatedExtension> DomainHost::extension() const {
  std::lock_guard lock(mutex_);
  if (!extension_) throw fp::Error(fp::Error::notAuthenticated);
  return extension_;
}

void DomainHost::signal(const fp::ItemIdentifier& container) {
  std::lock_guard lock(mutex_);
  paused_ = false;
  retryAt_ = {};
  if (std::ranges::find(signalled_, container) == signalled_.end()) signalled_.push_back(container);
  wake_.notify_all();
}

std::vector<fp::ItemIdentifier> DomainHost::signalledContainers() const {
  std::lock_guard lock(mutex_);
  return signalled_;
}

bool DomainHost::isPaused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

void DomainHost::sync(const fp::ItemIdentifier& container, std::stop_token stop) {
  {
    std::unique_lock lock(mutex_);
    syncEnded_.wait(lock, stop, [&] { return !syncing_.contains(container); });
    throwIfCancelled(stop);
    syncing_.insert(container);
    std::erase(signalled_, container);
  }
  try {
    syncPass(container, stop);
  } catch (...) {
    std::lock_guard lock(mutex_);
    syncing_.erase(container);
    syncEnded_.notify_all();
    if (isFileProviderError(std::current_exception(), fp::Error::notAuthenticated)) paused_ = true;
    throw;
  }
  std::lock_guard lock(mutex_);
  syncing_.erase(container);
  syncEnded_.notify_all();
}

void DomainHost::syncPass(const fp::ItemIdentifier& container, std::stop_token stop) {
  const std::shared_ptr<fp::Enumerator> enumerator = extension()->enumerator(container, {});
  if (!enumerator) throw fp::Error(fp::Error::noSuchItem);
  const AtScopeEnd invalidateAtEnd([&] { enumerator->invalidate(); });
  const ContainerState state = replica_.container(container);
  if (state.listed && state.anchor && changesSince(*enumerator, container, *state.anchor, stop)) return;
  listContainer(*enumerator, container, stop);
}

bool DomainHost::changesSince(fp::Enumerator& enumerator, const fp::ItemIdentifier& container,
                              fp::SyncAnchor anchor, std::stop_token stop) {
  std::size_t applied = 0;  // items updated or deleted
  for (;;) {
    ChangedItems changed;
    const std::int64_t requestedAt = replica_.reportMark();
    try {
      changed = host::changesSince(enumerator, anchor, options_.suggestedBatchSize, stop);
    } catch (...) {
      if (!isFileProviderError(std::current_exception(), fp::Error::syncAnchorExpired)) throw;
      logger().info("The anchor of %{public}s expired; listing it again", {container.rawValue()});
      replica_.resetContainer(container);
      return false;
    }
    std::vector<ItemProperties> updated;
    updated.reserve(changed.updated.size());
    for (const auto& item : changed.updated) updated.push_back(propertiesOf(*item));
    replica_.applyReport(container, changed.deleted, updated, changed.anchor, requestedAt);
    applied += changed.deleted.size() + updated.size();
    anchor = std::move(changed.anchor);
    if (!changed.moreComing) break;
  }
  // As after a long listing: the writer's page cache is full of the rows of
  // items that are mostly gone (a workspace switched off) or not read again.
  if (applied >= kListingBatchItems) replica_.releaseWriterCache();
  materializedChanged();
  return true;
}

void DomainHost::listContainer(fp::Enumerator& enumerator, const fp::ItemIdentifier& container,
                               std::stop_token stop) {
  for (int attempt = 1;; ++attempt) {
    const std::optional<fp::SyncAnchor> anchor = currentSyncAnchor(enumerator, stop);
    const std::int64_t mark = replica_.beginListing(container);
    // Listed and not yet handed to the writer; the last batch is written
    // with the anchor, in the transaction that ends the listing.
    std::vector<ItemProperties> batch;
    bool wroteBatches = false;  // some pages were handed to the writer
    try {
      ListingWriter writer(replica_, container, mark);
      fp::Page page = fp::initialPageSortedByName();
      Clock::TimePoint batchStart = options_.clock->now();
      for (;;) {
        ListedItems listed = listPage(enumerator, page, options_.suggestedPageSize, stop);
        for (const auto& item : listed.items) batch.push_back(propertiesOf(*item));
        if (!listed.nextPage) break;
        page = std::move(*listed.nextPage);
        const bool full = batch.size() >= kListingBatchLimit || (batch.size() >= kListingBatchItems && !writer.busy());
        if (full || options_.clock->now() - batchStart >= kListingBatchTime) {
          writer.write(std::exchange(batch, {}));
          wroteBatches = true;
          batchStart = options_.clock->now();
        }
      }
      writer.finish();
    } catch (...) {
      if (attempt >= kListingAttempts ||
          !isFileProviderError(std::current_exception(), fp::Error::pageExpired)) {
        throw;
      }
      continue;  // the listing starts over from the initial page
    }
    replica_.finishListing(container, mark, anchor, batch);
    // A listing that needed the writer fills the replica's page cache, which
    // the daemon would otherwise hold for the rest of the session.
    if (wroteBatches) replica_.releaseWriterCache();
    // Catch up with what changed while the pages were read.
    if (anchor) changesSince(enumerator, container, *anchor, stop);
    materializedChanged();
    return;
  }
}

std::vector<ReplicaItem> DomainHost::list(const fp::ItemIdentifier& folder, std::stop_token stop) {
  if (!replica_.container(folder).listed) sync(folder, stop);
  return replica_.children(folder);
}

void DomainHost::runLoop(std::stop_token stop) {
  for (;;) {
    std::optional<fp::ItemIdentifier> container;
    bool sendChanges = false;
    {
      std::unique_lock lock(mutex_);
      const auto due = [&] {
        const bool retryDue = retryAt_ == Clock::TimePoint{} || options_.clock->now() >= retryAt_;
        return !paused_ && (!signalled_.empty() || (changesWaiting_ && retryDue));
      };
      wake_.wait_for(lock, stop, std::chrono::seconds(1), due);
      if (stop.stop_requested()) return;
      if (!due()) continue;
      if (!signalled_.empty()) {
        container = signalled_.front();
      } else {
        sendChanges = true;
      }
    }
    try {
      if (container) {
        sync(*container, stop);
        sendPendingChanges(stop);
        fetchWanted(stop);
      } else if (sendChanges) {
        sendPendingChanges(stop);
      }
    } catch (const CancellationError&) {
      if (stop.stop_requested()) return;
    } catch (const std::exception& error) {
      logger().notice("Syncing domain %{public}s failed: %{private}s", {domain_.identifier, error.what()});
      if (container) {
        std::lock_guard lock(mutex_);
        std::erase(signalled_, *container);
      }
    }
  }
}

void DomainHost::setMaterializedObserver(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  materialized_ = std::move(changed);
}

namespace {

// An observer as it is set now: called after the lock is let go.
template <class Observer>
Observer observerOf(std::mutex& mutex, const Observer& observer) {
  std::lock_guard lock(mutex);
  return observer;
}

}  // namespace

void DomainHost::materializedChanged(const TouchedFolders& touched) {
  replicaChanged(touched);  // every report, listing, fetch and eviction ends here
  if (const auto changed = observerOf(mutex_, materialized_)) changed();
}

void DomainHost::setReplicaObserver(std::function<void(const TouchedFolders&)> changed) {
  std::lock_guard lock(mutex_);
  replicaObserver_ = std::move(changed);
}

void DomainHost::replicaChanged(const TouchedFolders& touched) {
  if (touched.empty()) return;
  if (const auto changed = observerOf(mutex_, replicaObserver_)) changed(touched);
}

namespace {

// Whether `pending` holds only changes the extension refused (a name taken on
// the service, or not synchronisable): they wait for the user to act, and
// waiting longer would not send them.
bool onlyRefusedChanges(const std::vector<ReplicaItem>& pending) {
  return std::ranges::all_of(pending, [](const ReplicaItem& item) {
    return !item.fetchWanted && item.syncState != SyncState::synced;
  });
}

}  // namespace

void DomainHost::waitForChangesBelow(const fp::ItemIdentifier& item, std::stop_token stop) {
  const bool container =
      item == fp::ItemIdentifier::rootContainer() || item == fp::ItemIdentifier::trashContainer();
  if (!container && !replica_.item(item)) throw fp::Error(fp::Error::noSuchItem);
  while (replica_.hasPendingBelow(item)) {
    sendPendingChanges(stop);
    fetchWanted(stop);
    const std::vector<ReplicaItem> pending = replica_.pendingBelow(item);
    if (pending.empty()) return;
    if (isPaused()) throw fp::Error(fp::Error::notAuthenticated);
    if (onlyRefusedChanges(pending)) throw fp::Error(fp::Error::cannotSynchronize);
    options_.clock->sleepFor(std::chrono::seconds(1), stop);
  }
}

void DomainHost::evict(const fp::ItemIdentifier& item) {
  const std::optional<ReplicaItem> stored = replica_.item(item);
  // A file that is not downloaded has nothing to evict.
  if (!stored || (!stored->properties.isFolder && stored->content == ContentState::dataless)) {
    throw fp::Error(fp::Error::noSuchItem);
  }
  replica_.evict(item);
  materializedChanged();
}

std::filesystem::path DomainHost::userVisibleURL(const fp::ItemIdentifier& item) const {
  const std::optional<std::vector<std::string>> path = replica_.visiblePath(item);
  if (!path) throw fp::Error(fp::Error::noSuchItem);
  std::filesystem::path url = options_.visibleFolder;
  for (const std::string& component : *path) url /= component;
  return url;
}

std::optional<fp::ItemIdentifier> DomainHost::itemAtVisiblePath(const std::filesystem::path& path) const {
  const std::filesystem::path relative = path.lexically_normal().lexically_relative(options_.visibleFolder);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  std::vector<std::string> components;
  for (const auto& component : relative) {
    if (component != ".") components.push_back(component.string());
  }
  return replica_.resolve(components);
}

std::optional<std::filesystem::path> DomainHost::preserveDirtyFiles(const std::filesystem::path& into) {
  std::optional<std::filesystem::path> folder;
  for (const ReplicaItem& item : replica_.materializedItems()) {
    if (item.content != ContentState::dirty) continue;
    if (!folder) {
      folder = into / preservedFolderName(domain_.displayName,
                                          std::to_string(std::chrono::system_clock::now().time_since_epoch().count()));
      std::filesystem::create_directories(*folder);
    }
    // Where the user had it, so that same-named files of different folders stay apart.
    std::filesystem::path relative;
    if (const auto path = replica_.visiblePath(item.properties.identifier); path && !path->empty()) {
      for (const std::string& component : *path) relative /= component;
    } else {
      relative = checkedComponent(item.properties.filename);
    }
    std::filesystem::path target = *folder / relative;
    std::filesystem::create_directories(target.parent_path());
    for (std::size_t number = 2; std::filesystem::exists(target); ++number) {
      target = target.parent_path() / numberedComponent(relative.filename().string(), number);
    }
    std::filesystem::copy_file(replica_.contentPath(item), target);
  }
  return folder;
}

}  // namespace vantrel::host
