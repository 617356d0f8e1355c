// DomainView: one domain of the host shown as a folder of the file system, a
// FUSE mount (libfuse3) at the domain's user-visible folder.
//
// What the file manager sees comes from the replica, and what it does
// becomes the domain's requests:
// - getattr and readdir answer from the replica; a folder never listed is
//   enumerated first (the call waits for it). Sizes are the items' sizes; a
//   dataless file has st_blocks 0, so du counts only downloaded contents.
// - open of a dataless file fetches its contents first; reads come from the
//   replica's file. The kernel's page cache is kept for a file that was
//   already downloaded when opened.
// - writes go to a private draft of the file, sent when a handle is closed
//   (flush: the new contents of an item, or a new item), so close() returns
//   once the change is recorded; mkdir, rename, unlink and rmdir become the
//   domain's create, move and remove.
// - errors come back as the errno a file manager understands: ENOENT,
//   EEXIST, ENOTEMPTY, EACCES, ENOTCONN while the service is unreachable,
//   EIO for the rest.
//
// The mount runs its own threads (libfuse's multi-threaded loop) in a task
// set; unmount() (and the destructor) unmount, stop and join them. A stale
// mount left at the folder by a killed daemon is detached first, and the
// drafts it left (each with a "<draft>.json" record of what it becomes) are
// sent then, unless their contents are the item's already.
// Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/domain_host.h"
#include "platform/base/task_set.h"

struct fuse;

namespace vantrel::host {

class DomainView {
 public:
  // Mounts `domain` at `mountPoint` (created when missing). Throws
  // POSIXError when the folder cannot be mounted (no /dev/fuse, not empty, ...).
  DomainView(std::shared_ptr<DomainHost> domain, std::filesystem::path mountPoint);
  ~DomainView();
  DomainView(const DomainView&) = delete;
  DomainView& operator=(const DomainView&) = delete;

  const std::filesystem::path& mountPoint() const noexcept { return mountPoint_; }
  DomainHost& domain() noexcept { return *domain_; }

  // Unmounts and joins the mount's threads; drafts still open are sent
  // first. Releases on their way from closes just before are awaited
  // briefly; the descriptors of files never released are closed. Later calls
  // change nothing.
  void unmount();

  // --- The file-system operations (called by the mount's threads) ---

  // A file opened for writing: its draft, and what it becomes when closed.
  struct Draft {
    std::filesystem::path file;       // private, in the replica's temporary folder
    std::mutex mutex;                 // guards the fields below and serializes sends
    // The replica row of the item it replaces; none for a new file not sent
    // yet. A row, not an identifier: a creation's answer replaces the item's
    // temporary identifier, and the row keeps its number through that.
    std::optional<std::int64_t> row;
    fp::ItemIdentifier parent{""};      // for a new file
    std::string name;                   // for a new file
    int handles = 0;                    // open handles of this draft (guarded by the view's mutex)
    std::atomic<bool> changed = false;  // written or truncated since last sent
  };
  // The draft open at `path` (a path below the mount), if any.
  std::shared_ptr<Draft> draftAt(const std::string& path);
  // The draft open at `path` with one more handle, if any: a draft being
  // closed stays usable until its last handle's contents are sent.
  std::shared_ptr<Draft> acquireDraft(const std::string& path);
  // Adds `draft` at `path` with its first handle; when another open made a
  // draft there meanwhile, that one gets the handle instead (and `draft`'s
  // file is removed). Returns the draft that holds the handle.
  std::shared_ptr<Draft> openDraft(const std::string& path, std::shared_ptr<Draft> draft);
  // Sends the draft when it changed since it was last sent, or is a new
  // file not sent yet. A failure to send is logged: the change stays recorded
  // in the replica, and the domain sends it later.
  void flushDraft(Draft& draft);
  // Drops a handle; the last one sends the draft, and then removes it unless
  // it was opened again meanwhile.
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
  };
  // Keeps `file` until takeOpenFile; returns its handle for the kernel. The
  // kernel sends a release after close() has returned, so an unmount can come
  // first: unmount() then closes what was never released.
  std::uint64_t keepOpenFile(OpenFile file);
  // The file of `handle`, no longer kept (null for a handle not kept).
  std::unique_ptr<OpenFile> takeOpenFile(std::uint64_t handle);

  // Counts the folders the kernel holds open, so that an unmount can let the
  // releases of those just closed arrive first.
  void directoryOpened();
  void directoryReleased();

  // Moves a draft's bookkeeping when its file is renamed while open: a new
  // file is then created as `name` in `parent`.
  void renameDraft(const std::string& from, const std::string& to, const fp::ItemIdentifier& parent,
                   const std::string& name);

 private:
  // Writes the record that lets a later start send a draft left by a crash.
  void recordDraft(const Draft& draft);
  void recoverDrafts();
  // Waits, a short while at most, until every file and folder open on the
  // mount was released: a release the kernel queued at a close() just before
  // the unmount is then answered instead of lost with the connection.
  void awaitReleases();
  void closeUnreleasedFiles();
  // The file named `name` in `parent` that a new draft's creation recorded; none when there is none.
  std::optional<ReplicaItem> createdBefore(const fp::ItemIdentifier& parent, const std::string& name);

  std::shared_ptr<DomainHost> domain_;
  const std::filesystem::path mountPoint_;
  struct fuse* fuse_ = nullptr;  // null once unmounted
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Draft>> drafts_;  // by path below the mount
  std::map<fp::ItemIdentifier, Bytes> servedVersions_;    // content version at the last open, by item
  std::map<std::uint64_t, std::unique_ptr<OpenFile>> openFiles_;  // by handle
  int openDirectories_ = 0;
  std::condition_variable released_;  // a file or a folder was released
  TaskSet loop_;  // libfuse's loop
};

}  // namespace vantrel::host
