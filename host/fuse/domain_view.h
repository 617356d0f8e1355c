// DomainView: one domain of the host shown as a folder of the file system, a
// FUSE mount (libfuse3) at the domain's user-visible folder.
//
// What the file manager sees comes from the replica, and what it does
// becomes the domain's requests:
// - getattr and readdir answer from the replica; a folder never listed is
//   enumerated first (the call waits for it). Sizes are the items' sizes; a
//   dataless file has st_blocks 0, so du counts only downloaded contents.
//   New files still open are listed with the folder they are written in.
// - open of a dataless file fetches its contents first; reads come from the
//   replica's file. The kernel's page cache is kept for a file that was
//   already downloaded when opened.
// - writes go to a private draft of the file. A draft is the user's data
//   until the service has it: close() and fsync() sync its contents, then
//   its record ("<draft>.json": what it becomes and how many bytes were
//   synced) with the temporary folder that holds both names, then record
//   the change in the replica, and return 0 only when all of that held (else
//   the errno: ENOSPC, EIO, ENOENT, ...). What is synced when: at open, the
//   record is written and not synced (nothing is promised before a close).
//   At a commit the replica records the change, not synced (its database
//   syncs at checkpoints); then the draft's data and the new record's bytes
//   are synced side by side, the record is renamed into place and the
//   temporary folder synced (the promise, which also covers the draft's
//   name). A draft of up to 1 MiB gets its digest in the record instead,
//   and the record is renamed first, so that data, record and folder are
//   synced in one round; a start trusts such a draft only when it still has
//   that digest. The replica takes a committed draft as a second link to its
//   file, not a copy; the draft's next change first moves it to a copy of
//   its own (see lockForChange), so that a recorded version never changes.
//   A power cut after close() returned leaves that record, and
//   a start records the draft again when the replica lost the change. The
//   domain sends the change in the background; the draft is kept until the service
//   has taken the change, and a change the service refuses for good leaves a
//   copy in the preserved-files folder (with a log line). mkdir, rename,
//   unlink and rmdir are recorded in the replica at once and sent the same way.
// - errors come back as the errno a file manager understands: ENOENT,
//   EEXIST, ENOTEMPTY, EACCES, ENOTCONN while the service is unreachable,
//   EIO for the rest.
//
// The mount is libfuse's low-level interface: the kernel names files and
// folders by the node numbers of the view's NodeTable, and st_ino is the
// item's replica row (rows are never given twice), or for what has none
// (the trash's own files, new files not recorded yet) the node number with
// the top bit set. The kernel keeps names, attributes, folder listings and
// file pages for a while, and every change of the replica it did not make
// itself expires them, or drops the name or listing, at once (see KernelCache).
//
// No thread of the loop waits for the service: an open that needs contents
// fetched, or folders on the way listed, runs on a task of the view and is
// answered from there, so listings and stats of what the replica holds
// answer meanwhile. It is cancelled when the kernel interrupts it (its
// program got a signal): it fails with EINTR, and its fetch is cancelled.
//
// The mount runs its own threads (libfuse's multi-threaded loop, a bounded
// number) in a task set. unmount() (and the destructor) never make this
// process a client of its own mount: they stop the cache's notices, give up
// the requests waiting for the service (answered EINTR), let releases on
// their way arrive, wake and join the loop, and unmount. A stale
// mount left at the folder by a killed daemon is detached first; whatever a
// program wrote into the folder while nothing was mounted there is moved
// aside into the preserved-files folder, keeping its structure, before the
// mount covers it; and the drafts an earlier run left are settled: recorded
// again when the replica lost their change, never sent when their contents
// are not what their record says was synced (those are preserved).
// Thread-safe.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "host/domain_host.h"
#include "host/fuse/draft_record.h"
#include "host/fuse/kernel_cache.h"
#include "host/fuse/local_attributes.h"
#include "host/fuse/node_table.h"
#include "host/fuse/save_patterns.h"
#include "platform/base/file_descriptor.h"
#include "platform/base/task_set.h"

struct fuse_session;

namespace vantrel::host {

class DomainView {
 public:
  // Mounts `domain` at `mountPoint` (created when missing). What must be kept
  // aside (files found in the mount folder, drafts the service refused) goes
  // to a new folder under `preservedRoot` (none: "preserved" in the domain's
  // replica folder). Throws POSIXError when the folder cannot be mounted (no
  // /dev/fuse, ...).
  DomainView(std::shared_ptr<DomainHost> domain, std::filesystem::path mountPoint,
             std::filesystem::path preservedRoot = {});
  ~DomainView();
  DomainView(const DomainView&) = delete;
  DomainView& operator=(const DomainView&) = delete;

  const std::filesystem::path& mountPoint() const noexcept { return mountPoint_; }
  DomainHost& domain() noexcept { return *domain_; }
  LocalAttributes& attributes() noexcept { return attributes_; }
  // The nodes the mount gave the kernel.
  NodeTable& nodes() noexcept { return *nodes_; }
  // What the kernel was told, kept true to the replica.
  KernelCache& kernelCache() noexcept { return *kernelCache_; }
  // The saves in progress that replace a file and keep its item (see save_patterns.h).
  SavePatterns& savePatterns() noexcept { return savePatterns_; }
  // The folder that holds what this view kept aside; none before anything was.
  std::optional<std::filesystem::path> preservedFolder() const;

  // Unmounts and joins the mount's threads; drafts still open are made
  // durable and recorded first. Releases on their way from closes just
  // before are awaited briefly; the descriptors of files never released are
  // closed. Later calls change nothing.
  void unmount();

  // --- The file-system operations (called by the mount's threads) ---

  // A file opened for writing: its draft, and what it becomes when closed.
  struct Draft {
    std::filesystem::path file;  // private, in the replica's temporary folder
    std::mutex mutex;            // guards the fields below and serializes commits
    // The replica row of the item it replaces or became; none for a new file
    // not recorded yet. A row, not an identifier: a creation's answer
    // replaces the item's temporary identifier, and the row keeps its number.
    std::optional<std::int64_t> row;
    fp::ItemIdentifier parent{""};        // for a new file
    // The parent's row, none for a container: the parent's identifier changes
    // when its own creation is answered.
    std::optional<std::int64_t> parentRow;
    std::string name;                     // for a new file
    std::optional<std::int64_t> size;     // bytes synced at the last commit
    std::optional<std::int64_t> serial;   // the replica's change serial of the last commit
    // The item's change serial its contents were copied at, for a draft made
    // from them (none: made empty or new).
    std::optional<std::int64_t> copiedAt;
    bool unlinked = false;                // removed or replaced while open: never sent
    int handles = 0;                      // open handles of this draft (guarded by the view's mutex)
    std::atomic<bool> changed = false;    // written or truncated since the last commit
    // Held shared by what changes the file's data (writes, truncates) and by
    // the opening of a descriptor of it; exclusive by a commit and by the
    // break of a shared inode, so that nothing lands in the file while it
    // becomes, or stops being, a recorded change's contents. Taken before
    // `mutex` and the view's mutex; never held while waiting on the service.
    std::shared_mutex writing;
    // The file is also the replica's contents of the last commit (two links,
    // one inode), which must never change: the next change first moves the
    // draft to a copy of its own (see lockForChange). Under `writing`.
    bool sharesRecorded = false;
    // Changed again after a commit shared its file: a program that writes on
    // after each fsync (a log, a database). Its later commits copy the file,
    // as a draft still open is then likely written again, and a copy costs
    // less than moving the draft off a shared file at its next write. Under
    // `writing`.
    bool writtenAfterSharing = false;
    // Set by a program since the last write: the modification time
    // (nanoseconds since the epoch, 0: none).
    std::atomic<std::int64_t> modificationTime = 0;
    // The permission bits given at its creation or by a chmod since it was
    // opened (-1: none, the item's own or the default apply).
    std::atomic<int> permissions = -1;
  };
  // The draft open at `path` (a path below the mount), if any.
  std::shared_ptr<Draft> draftAt(const std::string& path);
  // The draft open at `path` with one more handle, if any.
  std::shared_ptr<Draft> acquireDraft(const std::string& path);
  // Adds `draft` at `path` with its first handle; when another open made a
  // draft there meanwhile, that one gets the handle instead (and `draft`'s
  // file is removed). Returns the draft that holds the handle; null (and
  // `draft`'s file removed) when `draft` was copied from contents the item
  // no longer has: a draft opened and closed meanwhile committed newer ones,
  // and the caller copies again. Throws the error of writing its record.
  std::shared_ptr<Draft> openDraft(const std::string& path, std::shared_ptr<Draft> draft);
  // Makes the draft durable and records its change in the replica, when it
  // changed since its last commit or is a new file not recorded yet; `fd`
  // is a descriptor of its file. Returns 0, or the errno of the step that
  // failed (the draft then stays, and the next commit tries again).
  int commitDraft(Draft& draft, int fd);
  // A lock under which `draft`'s data may change (a write, a truncate): held
  // shared, once the draft's file shares no inode with a recorded change.
  // Throws POSIXError (ENOSPC, EIO, ...) when the sharing cannot be broken;
  // the draft and every descriptor of it are then as they were.
  std::shared_lock<std::shared_mutex> lockForChange(Draft& draft);
  // Drops a handle. After the last one the draft is kept until the service
  // has its change, unless nothing of it was ever committed.
  void closeDraft(const std::shared_ptr<Draft>& draft);
  // Whether the kernel may keep its cached pages of `item`, opened for
  // reading now: its contents were here already and their version is the one
  // served at the previous open. Records the version served now.
  bool keepsCache(const ReplicaItem& item, bool wasDownloaded);

  // A file the kernel holds open on the mount, from open until release.
  struct OpenFile {
    int fd = -1;  // owned: closed when the file is released or the view unmounted
    std::string path;
    std::shared_ptr<Draft> draft;  // the draft written through it, if any
    bool record = false;           // a trash record's file, written in place
    std::uint64_t node = 0;        // the kernel's node it is open on (0: not told yet); under the view's lock
  };
  // Keeps `file` until takeOpenFile; returns its handle for the kernel. The
  // kernel sends a release after close() has returned, so an unmount can come
  // first: unmount() then closes what was never released.
  std::uint64_t keepOpenFile(OpenFile file);
  // The file of `handle`, no longer kept (null for a handle not kept).
  std::unique_ptr<OpenFile> takeOpenFile(std::uint64_t handle);
  // The file of `handle` is open on the kernel's node `node`.
  void openedOn(std::uint64_t handle, std::uint64_t node);
  // A stand-in for a file the kernel holds open on `node`: the same draft or
  // record, and a descriptor of its own, which the caller closes (the file
  // itself may be released meanwhile). The kernel asks for a file's
  // attributes, and changes its mode and times, by node alone, also through
  // a descriptor: a file that lost its name has only its open files to
  // answer. None when no file is open on `node`, or no descriptor is left.
  std::optional<OpenFile> standInForFileOn(std::uint64_t node);

  // Runs `work`, a request that waits for the service, on a task of the
  // view; false (nothing started) once the view unmounts. Such work is
  // asked to stop, and awaited, before the session ends.
  bool runWaiting(TaskSet::Work work);

  // Keeps what the mount holds for a folder open under `handle` (its
  // listing) until forgotten; what the kernel never released goes with the view.
  void keepFolder(std::uint64_t handle, std::shared_ptr<void> state);
  void forgetFolder(std::uint64_t handle);

  // Counts the folders the kernel holds open, so that an unmount can let the
  // releases of those just closed arrive first.
  void directoryOpened();
  void directoryReleased();

  // The row of a new file's parent folder, kept by the draft because the
  // folder's identifier changes when its creation is answered; none for a
  // container. Throws fp::Error noSuchItem when no item has that identifier
  // (any more): the caller looks the folder up again.
  std::optional<std::int64_t> parentRowOf(const fp::ItemIdentifier& parent);
  // What the domain's root folder allows (an account's folder holds only its
  // workspaces; a single workspace's root, what its role allows): asked of
  // the extension the first time, then kept for the view's life. None while
  // the extension cannot say (asked again next time).
  std::optional<fp::Capabilities> rootCapabilities(std::stop_token stop);
  // The root folder's, once asked; none before.
  std::optional<fp::Capabilities> knownRootCapabilities() const;
  // Moves a draft's bookkeeping when its file is renamed while open: a new
  // file is then created as `name` in `parent`; with `row`, the draft
  // becomes the new contents of that item (renamed over it). A draft open at
  // `to` is replaced: it is never sent. Throws as parentRowOf, changing nothing.
  void renameDraft(const std::string& from, const std::string& to, const fp::ItemIdentifier& parent,
                   const std::string& name, std::optional<std::int64_t> row = std::nullopt);
  // The draft at `path` is gone with its file (unlinked while open): it is
  // never sent, and its handles stay usable until released.
  void unlinkDraft(const std::string& path);
  // The draft open at `path`, which became the item `from` (as read before
  // `to` took its contents: a save that replaced a file kept the original
  // item), stands for `to` from now on: what is written there later changes
  // `to`, and what it committed into `from` since is committed into `to` again.
  void redirectDraft(const std::string& path, const ReplicaItem& from, const ReplicaItem& to);
  // The item of `row` was removed through the view: drafts kept for it are dropped.
  void discardDraftsOf(std::int64_t row);
  // The names of new files open below `folder` (a path below the mount) and
  // not recorded in the replica yet.
  std::vector<std::string> newFilesIn(const std::string& folder);
  // Whether a draft is open anywhere below `folder`.
  bool hasDraftsBelow(const std::string& folder);
  // The bytes free for the drafts on their disk (what statfs of the mount
  // shows), as an unprivileged program may use them. Throws POSIXError.
  std::uint64_t freeBytesForDrafts() const;

  // Settles the drafts no handle holds any more: dropped once the service
  // has their change, recorded again when the replica lacks it, preserved
  // when the service refused it for good or their contents cannot be trusted.
  void settleDrafts();

 private:
  // How much of a draft's record writing reaches the disk before it returns.
  enum class RecordSync {
    none,     // nothing: at open, before anything is promised
    durable,  // its bytes, then its name with the temporary folder's: it and the draft's own name survive a power cut
  };
  // Writes the draft's record atomically, synced as `sync` says; throws
  // POSIXError. With `dataFd` (the draft's descriptor), durable and after the
  // draft's data, which is synced too.
  void recordDraft(const Draft& draft, RecordSync sync, int dataFd = -1);
  // The files open for reading the item at `path` read `draft` from now on
  // (on a local disk every descriptor of a file sees what any of them
  // writes). Under mutex_.
  void readersReadDraft(const std::string& path, const Draft& draft);
  // Settles the draft whose record is `record` (see settleDrafts); `atStart`:
  // no program wrote it since the daemon started, so its digest is checked.
  void settleDraft(const std::filesystem::path& record, bool atStart);
  // Whether the draft `file` has the size its record says was closed (and,
  // `atStart`, the bytes its digest says).
  static bool holdsWhatWasClosed(const std::filesystem::path& file, const DraftRecord& record, bool atStart);
  // Moves the draft `file` into the preserved-files folder, where it belongs
  // below the domain's root; `why` completes the log line. Logs a failure.
  void keepDraftAside(const std::filesystem::path& file, const DraftRecord& record,
                      const std::optional<ReplicaItem>& item, const char* why);
  // Where the draft belongs below the domain's root: its item's path, else
  // its folder's and its name, else its name alone.
  std::filesystem::path placeOfDraft(const std::filesystem::path& file, const DraftRecord& record,
                                     const std::optional<ReplicaItem>& item);
  // A descriptor of the draft's current file: `fd`, or one opened into
  // `reopened` when `fd` was left on the inode a recorded change keeps (see
  // unshareDraft). Notes the draft's size. Throws POSIXError.
  int descriptorOfDraftFile(Draft& draft, int fd, std::optional<FileDescriptor>& reopened);
  // Records the draft's contents in the replica: new contents of its item,
  // or a new file in its folder (its row is then noted). `linked`: the
  // replica took the draft's own file. Throws POSIXError or fp::Error.
  ReplicaItem recordChangeOf(Draft& draft, bool& linked);
  // Keeps the time and mode a program gave the written file, beside the
  // recorded change; a failure is logged, as the contents are kept.
  void keepTimeAndMode(const Draft& draft, const ReplicaItem& recorded);
  // The file the replica takes as the contents of the draft's commit: a
  // second link to the draft's file when the file system allows it
  // (`linked`), else a copy. Throws POSIXError (ENOSPC when a copy cannot fit).
  // A copy only when `mayLink` is false.
  std::filesystem::path handOver(const Draft& draft, std::int64_t size, bool mayLink, bool& linked);
  // Moves `draft` off the inode it shares with a recorded change (see the
  // definition for the steps and what a power cut leaves). Under the
  // draft's `writing`, exclusive; takes the view's mutex.
  void unshareDraft(Draft& draft);
  // No settling from the domain's sender any more; waits for a pass running there.
  void stopSettling();
  // Copies `file` into the preserved-files folder at `relative`, keeping the
  // folders on the way; returns where it went.
  std::filesystem::path preserve(const std::filesystem::path& file, const std::filesystem::path& relative);
  std::filesystem::path preservedFolderLocked();
  // What is in the mount folder before mounting goes into the preserved-files folder.
  void moveAsideUnmountedFiles();
  // Waits, a short while at most, until every file and folder open on the
  // mount was released: a release the kernel queued at a close() just before
  // the unmount is then answered instead of lost with the connection.
  void awaitReleases();
  void closeUnreleasedFiles();
  // Ends the session's loop and joins its threads; the mount stays.
  void endLoop(struct fuse_session* session);
  // The file named `name` in `parent` that a new draft's creation recorded; none when there is none.
  std::optional<ReplicaItem> createdBefore(const fp::ItemIdentifier& parent, const std::string& name);

  std::shared_ptr<DomainHost> domain_;
  const std::filesystem::path mountPoint_;
  const std::filesystem::path preservedRoot_;
  LocalAttributes attributes_;
  const std::shared_ptr<NodeTable> nodes_ = std::make_shared<NodeTable>();
  // Shared with the domain's observers, which may still call it after the unmount (it is detached then).
  std::shared_ptr<KernelCache> kernelCache_;
  SavePatterns savePatterns_;
  struct fuse_session* session_ = nullptr;  // null once unmounted
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Draft>> drafts_;  // by path below the mount
  std::map<fp::ItemIdentifier, Bytes> servedVersions_;    // content version at the last open, by item
  std::optional<fp::Capabilities> rootCapabilities_;      // see rootCapabilities, under mutex_
  std::map<std::uint64_t, std::unique_ptr<OpenFile>> openFiles_;  // by handle
  std::map<std::uint64_t, std::shared_ptr<void>> openFolders_;   // by handle (see keepFolder)
  std::optional<std::filesystem::path> preserved_;        // made when first needed
  int openDirectories_ = 0;
  std::condition_variable released_;  // a file or a folder was released
  std::mutex settling_;               // one settling pass at a time
  // What the domain's sender calls after a send: this view until it is unmounted.
  struct Settler {
    std::mutex mutex;  // held by a pass, and to change `view`
    DomainView* view = nullptr;
    std::atomic<bool> wanted = false;  // a send came after the last pass began
    // Returns once a settling pass that began after the call has ended.
    void settle();
  };
  std::shared_ptr<Settler> settler_ = std::make_shared<Settler>();
  std::mutex loopMutex_;
  std::optional<pthread_t> loopThread_;  // the loop's thread while it runs (guarded by loopMutex_)
  TaskSet waits_;  // requests that wait for the service (see runWaiting)
  TaskSet loop_;   // the session's loop
};

}  // namespace vantrel::host
