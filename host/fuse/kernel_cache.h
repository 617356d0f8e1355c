// KernelCache: keeps the kernel's caches of a mount true to the replica.
//
// The mount lets the kernel keep names, attributes and file pages for a
// while, so that a walk or an `ls -l` asks the view nothing twice. The
// kernel keeps only what it was answered, and the view notes each answer
// here: the folder's path as the kernel walked it, the name, and a stamp of
// what it was shown (empty: the name was not there).
//
// After a change of the replica (a report of the service, a fetch, a change
// recorded outside the kernel's sight), a pass compares the names noted in
// a folder the kernel still holds with what the view would answer now (what
// was noted in a folder the kernel forgot goes unread). A change tells which
// folders it touched (TouchedFolders): the pass reads only those, and of a
// folder touched by names only those names, and a name noted from a read
// older than a change (whose pass may have looked already); a folder whose
// place is not known yet (noted since the last pass), a listing made from
// such a read, and everything after a change that cannot tell are read
// whole. So is every folder whose path goes through a name touched,
// since renaming or replacing a folder moves what the kernel holds below it:
// a folder's place is known by each component of its path (the folder
// holding it and its name there), so this holds also where the kernel
// walked through a folder it noted nothing in. Passes that run together
// union their changes. What a pass finds:
// - the same item shown otherwise (size, contents, versions): its node's
//   attributes expire (FUSE_NOTIFY_INVAL_INODE without pages), so its next
//   stat asks the view;
// - a name gone, or another item there: its node's attributes expire at
//   once, and the kernel drops the name (FUSE_NOTIFY_INVAL_ENTRY, which may
//   wait for its folder, below), so a stat, an open or a walk through it
//   looks it up again, and a file still open by it reads as deleted.
// Names not found are never kept, so a new one shows at once. Cached pages
// go at a file's next open, which keeps them only for the contents they
// were read from (keep_cache).
//
// The kernel also keeps a folder's listing (cache_readdir), by node, as the
// view last answered it: the view notes each whole listing it answers with
// what every entry shows of its item (its identity and kind; the trash's
// own folders are not noted, since their listings write records). The kernel
// drops it by itself when it changes the folder (a create, mkdir, unlink,
// rmdir or rename in it); every other change (the service's, or one the
// view records on its own: a draft settled into a row, a local name, a
// trash record) is found by the pass, which drops the listing's pages
// (FUSE_NOTIFY_INVAL_INODE from offset 0: the kernel then lists the folder
// afresh) and forgets the listing. An open of the folder keeps the kernel's
// listing (keep_cache) only while the last pass found it what the view
// would list now and nothing changed since; otherwise the open drops it.
// Dropping pages of a folder waits for no request: any thread may send it.
//
// Dropping a name takes its folder's lock in the kernel, which a request in
// flight may hold until it is answered; a thread waiting there would keep a
// killed daemon from ending, and so its mount from being let go. So notices
// that drop names are sent only from the pass's own thread, which answers
// no request and holds no lock a request needs, and only while no request
// of the folder is being answered (NodeTable::busy) and none is waiting
// to be read: otherwise a little later. (A request the kernel queues
// between that look and the notice still holds it up; a daemon killed then
// leaves its mount to the next start, which aborts the connection.) Where
// the kernel does not tell how many requests wait (no fusectl mounted at
// /sys/fs/fuse/connections, which is also what that next start needs), no
// name is dropped: a name gone or replaced has its attributes expired
// instead, so its stat fails and an open of it answers ESTALE, which makes
// the kernel look it up again; only a walk through it may pass until the
// name's timeout.
// attributesChanged() sends its notice at once, from any thread (also a
// request's): expiring attributes takes no lock a request may hold. The
// view detaches the cache before its session ends.
//
// changed() waits for its pass (briefly at most), so that a stat right after
// a sync sees the change, except on the mount's own threads, which never
// wait for it. The kernel's node of a path is the one the mount's NodeTable
// gave it.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/fuse/node_table.h"
#include "host/replica/touched_folders.h"

struct fuse_session;

namespace vantrel::host {

class KernelCache {
 public:
  // What the view shows in a folder.
  struct Shown {
    // The folders (see TouchedFolders) whose children it shows: a name
    // touched in the first is the same name here when `byName`; the others
    // (and the first otherwise) count whole.
    std::vector<std::int64_t> folders;
    bool byName = false;
    // Where the folder is: for each component of its path that the replica
    // names, the folder holding it (as above) and its name there. A change
    // of one of them moves, renames or replaces what the path shows.
    std::vector<std::pair<std::int64_t, std::string>> place;
    // By name: a stamp "<identity>|<what it shows>" that changes whenever
    // the item there or what it shows changes.
    std::map<std::string, std::string> stamps;
  };
  // What the kernel would be answered now in `folder` (a path below the
  // mount): for every name when `names` is null, else at least for those
  // (a name missing is not there). None when the folder itself is not
  // there. Called on the pass's thread; it must not wait for the mount.
  using Stamps = std::function<std::optional<Shown>(const std::string& folder, const std::set<std::string>* names)>;

  // `nodes`: the nodes the mount gave the kernel.
  KernelCache(Stamps stamps, std::shared_ptr<const NodeTable> nodes);
  ~KernelCache();
  KernelCache(const KernelCache&) = delete;
  KernelCache& operator=(const KernelCache&) = delete;

  // Tells the kernel through `session` (mounted) from now on, and starts the
  // passes. `waiting`: the connection's count of requests the kernel has
  // not had answered (/sys/fs/fuse/connections/<n>/waiting), empty when the
  // control file system is not there.
  void attach(struct fuse_session* session, std::filesystem::path waiting = {});
  // Whether names gone or replaced are dropped from the kernel at once (the
  // kernel tells how many requests wait), or only their attributes expire.
  bool dropsNames() const;
  // Ends the passes and tells the kernel nothing more: before the session goes.
  void detach();

  // Counts the replica's changes: an operation takes it before it reads the
  // replica and hands it to note().
  std::uint64_t generation() const;
  // The kernel was answered `stamp` (empty: no such name) for `name` in
  // `folder`, read from the replica at `generation`.
  void note(const std::string& folder, const std::string& name, std::string stamp, std::uint64_t generation);
  // The kernel was answered the whole listing of the folder `node`, read
  // from the replica at `generation`: by name, what each entry shows
  // (listingStampOf the name's stamp; empty: nothing known).
  void listed(std::uint64_t node, std::map<std::string, std::string> entries, std::uint64_t generation);
  // Whether the kernel's listing of the folder `node` is what the view
  // would list now: an open of it may keep it.
  bool listingKept(std::uint64_t node) const;
  // What a listing shows of the item a stamp describes: its identity and kind.
  static std::string listingStampOf(std::string_view stamp);

  // The replica changed the folders `touched`: a pass compares what the kernel holds there.
  void changed(const TouchedFolders& touched);
  // The kernel asks for the attributes of `path` again (it may hold a size
  // cut short by a read of older contents). Any thread.
  void attributesChanged(const std::string& path);

  // While one lives, this thread answers a request of the mount (or works
  // for one, as a fetch for an open): changed() does not wait here.
  struct ServingMount {
    ServingMount();
    ~ServingMount();
    ServingMount(const ServingMount&) = delete;
    ServingMount& operator=(const ServingMount&) = delete;
  };

 private:
  // A listing the kernel keeps: what it showed, and the last generation it
  // was found to be what the view would list at (by its read or a pass);
  // one found otherwise is dropped.
  struct Listing {
    std::map<std::string, std::string> entries;
    std::uint64_t checked = 0;
  };

  // One pass's work, cut into its steps (kernel_cache.cpp).
  class Pass;

  void run(std::stop_token stop);
  // Brings the kernel's caches up to date with the replica at `generation`
  // or later, then drops the names that can be dropped.
  void pass(std::uint64_t generation);
  // Compares the kernel's listings of the folder nodes `nodes` with `now`
  // (the stamps of their folder, read at `generation` or later, for the
  // names `names` or all; none when it is gone): a listing that shows the
  // same is current as of `generation`, one that does not is dropped from
  // the kernel.
  void dropListings(const std::vector<std::uint64_t>& nodes, const std::optional<std::map<std::string, std::string>>& now,
                    const std::set<std::string>* names, std::uint64_t generation);
  // Drops the names the passes found gone whose folder no request holds now.
  void dropNames();

  const Stamps stamps_;
  const std::shared_ptr<const NodeTable> nodes_;
  struct fuse_session* session_ = nullptr;
  std::filesystem::path waiting_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable passed_;
  // By folder, then by name: the stamp the kernel was answered.
  std::map<std::string, std::map<std::string, std::string>> noted_;
  // The listings the kernel keeps, by folder node.
  std::map<std::uint64_t, Listing> listings_;
  // Names to drop from the kernel, by folder, not dropped yet (see dropNames).
  std::map<std::string, std::set<std::string>> deferred_;
  // Where the view's folders are: by path, the folders they show (see Shown), learnt by a whole read.
  struct Place {
    std::vector<std::int64_t> folders;
    bool byName = false;
    std::vector<std::pair<std::int64_t, std::string>> components;
  };
  std::map<std::string, Place> places_;
  // For the next pass: what changed since this one took its share, names
  // noted (by folder) and listings made (read whole) from a read older than a change.
  TouchedFolders touched_;
  std::map<std::string, std::set<std::string>> staleNames_;
  std::set<std::uint64_t> staleListings_;
  std::uint64_t generation_ = 0;
  bool requested_ = false;
  std::uint64_t started_ = 0;   // passes begun
  std::uint64_t finished_ = 0;  // passes ended
  std::jthread thread_;
};

}  // namespace vantrel::host
