// DomainHost: the File Provider system for one domain.
//
// It owns the domain's replica and its extension instance, and does what the
// platform's system does with them:
// - sync driver: for a container, the current sync anchor, then pages from
//   the initial page into the replica, then the changes from the stored
//   anchor for as long as more are coming; the File Provider error
//   syncAnchorExpired (-1002) starts the container over. Signals are
//   coalesced: one pass per container at a time, and a signal that comes
//   during a pass makes one more pass. The working set is kept current
//   eagerly; other folders are enumerated when first listed.
// - contents: fetchContents on demand, the answered file moved into the
//   replica (never over a newer dirty copy).
// - local changes: recorded in the replica first, then sent as createItem,
//   modifyItem and deleteItem with the platform's meaning of each error:
//     notAuthenticated         the domain pauses until the next signal
//     serverUnreachable        retried with back-off (1 s doubling to 5 min)
//                              and on the next signal
//     filenameCollision        the item is marked with the colliding item
//     deletionRejected         the item is restored
//     directoryNotEmpty        the children are deleted first
//     versionNoLongerAvailable the item is looked up again and the change
//                              sent again on the new version
//     cannotSynchronize        the item is marked not synced
//     Cocoa fileWriteNoPermission  the change is reverted
//     Cocoa userCancelled      the request is dropped (the change stays,
//                              marked not synced, for the next signal)
//   Changes persist in the replica, so a change the daemon was killed while
//   sending is sent again at the next start, with the same temporary
//   identifier for a creation (the extension replays instead of creating a
//   second item).
// - progress: every request's fp::Progress is reported to the caller's sink,
//   and stopping the caller's token cancels it.
//
// Work runs on the caller's thread (blocking calls take a stop token), so a
// TestHost drives it deterministically; start() adds the background loop the
// daemon uses, which serves signals, sends changes and fetches wanted
// contents. Thread-safe. invalidate() (and the destructor) stop the loop,
// invalidate the extension and release it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "host/extension_calls.h"
#include "host/replica/replica.h"
#include "host/replica/touched_folders.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/task_set.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/extension_factory.h"
#include "platform/fileprovider/item.h"

namespace vantrel::host {

// What a listing of the host reports about one item.
struct ItemStatus {
  ReplicaItem item;
  std::optional<std::vector<std::string>> path;  // below the domain's folder
};

class DomainHost {
 public:
  struct Options {
    Clock* clock = &Clock::system();
    // The page and batch sizes the host's observers suggest (none: no wish).
    std::optional<int> suggestedPageSize = 200;
    std::optional<int> suggestedBatchSize = 200;
    // The domain's user-visible folder.
    std::filesystem::path visibleFolder;
  };

  // Opens the replica in `replicaFolder`, sweeps the temporaries an earlier
  // run left (sweepTemporaries), and makes the extension with `factory`
  // (null, or a factory that throws: an extension that answers every request
  // with `startError`, or the factory's error). Throws the replica's
  // DatabaseError or POSIXError when it cannot be opened.
  DomainHost(fp::Domain domain, const std::filesystem::path& replicaFolder,
             fp::ExtensionFactory factory, fp::ExtensionHostServices services, Options options,
             std::exception_ptr startError = nullptr);
  ~DomainHost();
  DomainHost(const DomainHost&) = delete;
  DomainHost& operator=(const DomainHost&) = delete;

  const fp::Domain& domain() const noexcept { return domain_; }
  Replica& replica() noexcept { return replica_; }
  const Options& options() const noexcept { return options_; }

  // Starts the background loop: the working set is synced at once, signals
  // and pending work are served as they come.
  void start();
  // Stops the loop, invalidates the extension and releases it. Later calls
  // change nothing.
  void invalidate();

  // --- Sync driver ---

  // Records a signal of `container` (coalesced) and wakes the loop. Resumes
  // a domain paused by notAuthenticated.
  void signal(const fp::ItemIdentifier& container);
  // The containers signalled and not yet synced, oldest first (tests).
  std::vector<fp::ItemIdentifier> signalledContainers() const;
  // Syncs `container` now on this thread (one pass per container at a time:
  // a second caller waits for the running pass). Throws the extension's error.
  void sync(const fp::ItemIdentifier& container, std::stop_token stop);
  // The children of `folder`, enumerating it first when it was never listed.
  std::vector<ReplicaItem> list(const fp::ItemIdentifier& folder, std::stop_token stop);

  // --- Contents ---

  // The item's contents in the replica, fetched first when they are not
  // there. One fetch per item at a time: a caller that finds the item's
  // fetch running waits for it, then looks again. Throws the extension's
  // error; CancellationError when `stop` is requested (the caller's own
  // request's progress is cancelled).
  std::filesystem::path fetch(const fp::ItemIdentifier& item, const ProgressReport& progress,
                              std::stop_token stop);
  // Fetches every wanted content (a fetch the daemon was killed in, new
  // contents of a materialized item), leaving those whose fetch is running
  // to it. Failures stay wanted.
  void fetchWanted(std::stop_token stop);
  bool isFetching(const fp::ItemIdentifier& item) const;

  // A fetch in flight: the units (bytes) received of its total, the total
  // raised to the item's expected size when the request reports less.
  struct Transfer {
    fp::ItemIdentifier item;
    std::int64_t completed = 0;
    std::int64_t total = 0;
  };
  // The fetches running now, oldest first: what another client shows while
  // an open of a dataless file waits for its contents.
  std::vector<Transfer> transfers() const;

  // --- Local changes ---

  // Record the change in the replica, then send the pending changes. The
  // returned item is as the replica holds it after the send.
  ReplicaItem createFolder(const fp::ItemIdentifier& parent, const std::string& name,
                           std::stop_token stop);
  // `source` is copied; the copy is what is sent.
  ReplicaItem createFile(const fp::ItemIdentifier& parent, const std::string& name,
                         const std::filesystem::path& source, const ProgressReport& progress,
                         std::stop_token stop);
  ReplicaItem replaceContents(const fp::ItemIdentifier& item, const std::filesystem::path& source,
                              const ProgressReport& progress, std::stop_token stop);
  // A new name and/or parent (none: unchanged).
  ReplicaItem move(const fp::ItemIdentifier& item, const std::optional<fp::ItemIdentifier>& parent,
                   const std::optional<std::string>& name, std::stop_token stop);
  void remove(const fp::ItemIdentifier& item, std::stop_token stop);

  // The same changes recorded in the replica only: the background loop (or
  // the next sendPendingChanges) sends them. A caller that must not wait on
  // the service (the file-system view) records its changes this way.
  ReplicaItem recordFolder(const fp::ItemIdentifier& parent, const std::string& name);
  // How `source` becomes the recorded contents. copied: the caller keeps its
  // file. handedOver: a file in the replica's temporary folder that the
  // caller gives up, moved in as it is (removed when recording fails); the
  // caller guarantees that its inode is never written again, since a second
  // link to it may be the recorded contents.
  enum class Source { copied, handedOver };
  ReplicaItem recordFile(const fp::ItemIdentifier& parent, const std::string& name,
                         const std::filesystem::path& source, Source how = Source::copied);
  ReplicaItem recordContents(const fp::ItemIdentifier& item, const std::filesystem::path& source,
                             Source how = Source::copied);
  ReplicaItem recordMove(const fp::ItemIdentifier& item, const std::optional<fp::ItemIdentifier>& parent,
                         const std::optional<std::string>& name);
  void recordRemoval(const fp::ItemIdentifier& item);
  // Calls `sent` after every pass of sendPendingChanges that sent something
  // (none: no call). It runs on the sending thread and must not send.
  void setSentObserver(std::function<void()> sent);

  // Sends every pending change, each with the error handling above, a few at
  // a time on threads of the pass, in an order the service can follow (see
  // domain_host_sending.cpp). One pass at a time: a second caller waits for
  // the first. Returns when none is left to send now (some may wait for a
  // retry or a signal), every request of the pass answered. `progress`
  // receives the progress of the requests, one call at a time.
  void sendPendingChanges(std::stop_token stop, const ProgressReport& progress = nullptr);
  // True while the domain waits for a signal after notAuthenticated.
  bool isPaused() const;

  // --- Actions ---

  // Performs a custom action; throws its error (CocoaError
  // featureUnsupported when the extension offers no actions).
  void performAction(const std::string& action, const std::vector<fp::ItemIdentifier>& items,
                     std::stop_token stop);

  // --- Manager calls on the domain ---

  // Sends the changes below `item` and waits until none is pending. Fails
  // with notAuthenticated while paused, and with cannotSynchronize once what
  // is left is only changes the extension refused (a name collision, a
  // change it cannot synchronise): those wait for the user.
  void waitForChangesBelow(const fp::ItemIdentifier& item, std::stop_token stop);
  // Drops downloaded contents (see fp::Manager::evict): fp::Error noSuchItem for an
  // unknown item or a file that is not downloaded, POSIXError EBUSY for unsent changes.
  void evict(const fp::ItemIdentifier& item);
  std::filesystem::path userVisibleURL(const fp::ItemIdentifier& item) const;
  // What the extension allows of `item` now (a container's own rights, which
  // the replica keeps no row for); throws as the extension's lookup does.
  fp::Capabilities capabilitiesOf(const fp::ItemIdentifier& item, std::stop_token stop);
  // The item of a path below the domain's visible folder; none when no item is there.
  std::optional<fp::ItemIdentifier> itemAtVisiblePath(const std::filesystem::path& path) const;
  // Calls `changed` whenever the set of materialized items changes.
  void setMaterializedObserver(std::function<void()> changed);
  // Calls `changed` after the replica took in something a reader may have
  // shown before: a report or listing of the extension, fetched or evicted
  // contents, or a change recorded here (none: no call), with the folders
  // whose children it touched. It runs on the thread that made the change,
  // which may be a caller of list() or fetch() waiting on it: it must not
  // wait for such a caller.
  void setReplicaObserver(std::function<void(const TouchedFolders&)> changed);

  // Moves the dirty files aside into a new folder under `into`; none when there
  // were none. Used by a removal that preserves dirty data.
  std::optional<std::filesystem::path> preserveDirtyFiles(const std::filesystem::path& into);

 private:
  void syncPass(const fp::ItemIdentifier& container, std::stop_token stop);
  void listContainer(fp::Enumerator& enumerator, const fp::ItemIdentifier& container,
                     std::stop_token stop);
  bool changesSince(fp::Enumerator& enumerator, const fp::ItemIdentifier& container,
                    fp::SyncAnchor anchor, std::stop_token stop);
  // Each returns true when the change should be sent again at once.
  bool sendChange(const ReplicaItem& item, std::stop_token stop, const ProgressReport& progress);
  bool sendCreate(const ReplicaItem& item, std::stop_token stop, const ProgressReport& progress);
  bool sendModify(const ReplicaItem& item, std::stop_token stop, const ProgressReport& progress);
  bool sendDelete(const ReplicaItem& item, std::stop_token stop);
  // The service answered a request: the back-off starts again from its first step.
  void serviceAnswered();
  // The extension refused the item's change for good (`state`): it is sent
  // again after a back-off that grows with every refusal of the same change
  // (at once when the item changes again), and reported once per state.
  void noteRefusal(const ReplicaItem& item, SyncState state, const std::exception_ptr& error);
  bool refusedRecently(const ReplicaItem& item) const;
  // Wakes the loop to send what was recorded (`touched`: see replicaChanged).
  void changeRecorded(const TouchedFolders& touched);
  // Deals with a send of the item's change that failed with `error` (it
  // waits, is put back, dropped or rebased); true when it should be sent
  // again at once, as the send calls above.
  bool handleWriteError(const ReplicaItem& item, std::exception_ptr error, std::stop_token stop);
  // Whether the item's change failed the same way at its last send; notes
  // this failure as the last.
  bool failedAlike(const ReplicaItem& item, const ErrorView& failure);
  // handleWriteError for an error of the extension's own domain (`code`).
  bool handleRefusal(const ReplicaItem& item, std::int64_t code, const std::exception_ptr& error,
                     std::stop_token stop);
  // The extension's current item; throws its error.
  std::shared_ptr<const fp::Item> lookUp(const fp::ItemIdentifier& identifier, std::stop_token stop);
  void revertFromExtension(const ReplicaItem& item, std::stop_token stop);
  bool rebaseFromExtension(const ReplicaItem& item, std::stop_token stop);
  // Whether the item's change may be sent now (its new parent's creation was
  // answered); `item` is read again when that answer changed its parent.
  bool readyToSend(ReplicaItem& item) const;
  // One pass of sendPendingChanges: the changes it keeps on their way and what waits.
  class SendPass;
  // Paused, or within the back-off after the service was unreachable (under mutex_).
  bool sendingHalted() const;
  // Calls the observer of setSentObserver, if any; what it throws is logged.
  void tellSentObserver() noexcept;
  std::shared_ptr<fp::ReplicatedExtension> extension() const;
  std::optional<std::filesystem::path> snapshotContents(const ReplicaItem& item);
  // The replica changed the folders `touched` (everything by default).
  void materializedChanged(const TouchedFolders& touched = TouchedFolders::all());
  void replicaChanged(const TouchedFolders& touched = TouchedFolders::all());
  // The folders a change of `items` (each as it was before or is after the
  // change; none skipped) touched: each one's parent, by its local name.
  TouchedFolders touchedAround(std::initializer_list<const std::optional<ReplicaItem>*> items) const;
  // The contents of a dataless item from the extension, its progress shown in transfers().
  std::filesystem::path fetchFromExtension(const ReplicaItem& item, const ProgressReport& progress,
                                           std::stop_token stop);
  void runLoop(std::stop_token stop);

  const fp::Domain domain_;
  const Options options_;
  Replica replica_;

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;  // signals, new changes, invalidation
  std::shared_ptr<fp::ReplicatedExtension> extension_;       // null once invalidated
  std::shared_ptr<fp::CustomActionExtension> customActions_;  // null when none
  std::vector<fp::ItemIdentifier> signalled_;                 // coalesced, oldest first
  std::set<fp::ItemIdentifier> syncing_;                      // containers with a pass running
  std::condition_variable_any syncEnded_;
  bool sending_ = false;  // a thread is in sendPendingChanges
  std::condition_variable_any sendEnded_;
  bool paused_ = false;                   // notAuthenticated until the next signal
  bool changesWaiting_ = false;           // a local change was recorded since the last send
  Clock::TimePoint retryAt_{};            // serverUnreachable: no send before this
  Clock::Duration backoff_{};             // the next back-off, doubling
  std::function<void()> materialized_;    // see setMaterializedObserver
  std::function<void(const TouchedFolders&)> replicaObserver_;  // see setReplicaObserver
  std::map<std::uint64_t, Transfer> transfers_;  // fetches in flight, by start order
  std::set<fp::ItemIdentifier> fetching_;        // items with a fetch in flight
  std::condition_variable_any fetchEnded_;
  std::uint64_t transfersStarted_ = 0;
  // The last failure of a row's change, by row; a refusal for good is not
  // sent again before `retryAt`.
  struct Refusal {
    std::int64_t serial = 0;  // the item's changeSerial when it failed
    std::string domain;       // the error's domain and code
    std::int64_t code = 0;
    SyncState state = SyncState::synced;
    Clock::Duration backoff{};  // zero: not refused for good
    Clock::TimePoint retryAt{};
  };
  std::map<std::int64_t, Refusal> refused_;
  std::function<void()> sent_;            // see setSentObserver
  std::stop_source invalidated_;          // requested by invalidate(): running requests are cancelled
  TaskSet tasks_;                         // the background loop
};

}  // namespace vantrel::host
