#include "host/fuse/low_level_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "host/fuse/domain_view.h"
#include "host/fuse/view_operations.h"

namespace vantrel::host {
namespace {

// The kernel keeps names found and attributes this long: every change it
// did not make itself expires them at once (KernelCache), so the timeout
// bounds only what nothing here can see. Names not found are never kept,
// so that a new one shows at once.
constexpr double kCacheSeconds = 30;
// What a listing reports for a name it gives no attributes.
constexpr ino_t kUnknownInode = 0xffffffff;

// A folder's handle is its Listing's address with the low bit set, which
// no open file's handle has (see DomainView::keepOpenFile): the kernel also
// hands a folder's handle to setattr (futimens on a folder's descriptor).
constexpr std::uint64_t kListingBit = 1;

// `info` when it is an open file's, else null.
fuse_file_info* fileOf(fuse_file_info* info) {
  return info != nullptr && (info->fh & kListingBit) == 0 ? info : nullptr;
}

const ViewOperations& operations() { return viewOperations(); }

// The view a request of its mount is for.
DomainView& viewOf(fuse_req_t request) { return *static_cast<DomainView*>(fuse_req_userdata(request)); }

void interrupted(fuse_req_t, void* data) { static_cast<std::stop_source*>(data)->request_stop(); }

// One request being answered. It marks the thread as the mount's (see
// KernelCache::ServingMount) and, when it may wait on the service, turns
// the kernel's interrupt into its stop request. Answered exactly once:
// through answer(), or with EIO when the handler ended without answering.
class Call {
 public:
  Call(fuse_req_t request, bool interruptible)
      : request_(request), view_(viewOf(request)) {
    if (interruptible) {
      fuse_req_interrupt_func(request_, &interrupted, &stop_);
      watching_ = true;
    }
  }
  ~Call() {
    if (request_ != nullptr) fuse_reply_err(answer(), EIO);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  DomainView& view() { return view_; }
  NodeTable& nodes() { return view_.nodes(); }
  ViewRequest request() { return {view_, stop_.get_token()}; }
  fuse_req_t raw() const { return request_; }
  bool answered() const { return request_ == nullptr; }

  // The request to reply to, once: the interrupt no longer reaches this call
  // (the watch is ended first, as the reply frees the request).
  fuse_req_t answer() {
    if (watching_) fuse_req_interrupt_func(request_, nullptr, nullptr);
    watching_ = false;
    return std::exchange(request_, nullptr);
  }
  // The request is given up (the view unmounts): as an interrupt.
  void cancel() { stop_.request_stop(); }
  // Answers `result` (0 or a negative errno).
  void answerResult(int result) { fuse_reply_err(answer(), -result); }

 private:
  fuse_req_t request_;
  DomainView& view_;
  const KernelCache::ServingMount serving_;
  std::stop_source stop_;
  bool watching_ = false;
};

template <class Body>
void serve(fuse_req_t request, bool interruptible, Body body) {
  Call call(request, interruptible);
  try {
    body(call);
  } catch (...) {
    if (!call.answered()) fuse_reply_err(call.answer(), errnoOf(std::current_exception()));
  }
}

// serve() for a request that may run on a task of the view: `unmounting`
// (empty on a thread of the mount) gives it up when the view unmounts.
template <class Body>
void serve(fuse_req_t request, bool interruptible, std::stop_token unmounting, Body body) {
  serve(request, interruptible, [&](Call& call) {
    const std::stop_callback givenUp(unmounting, [&] { call.cancel(); });
    body(call);
  });
}

// The path of `node`, or the answer ENOENT.
std::optional<std::string> pathOrAnswer(Call& call, fuse_ino_t node) {
  std::optional<std::string> path = call.nodes().pathOf(node);
  if (!path) call.answerResult(-ENOENT);
  return path;
}

std::optional<std::string> pathOrAnswer(Call& call, fuse_ino_t parent, const char* name) {
  std::optional<std::string> path = call.nodes().pathOf(parent, name);
  if (!path) call.answerResult(-ENOENT);
  return path;
}

const char* orNull(const std::optional<std::string>& path) { return path ? path->c_str() : nullptr; }

// The inode number of `node`: the one it was first shown with (see NodeTable::inodeOf).
void fillInode(const NodeTable& nodes, struct stat& status, std::uint64_t node) {
  status.st_ino = static_cast<ino_t>(nodes.inodeOf(node));
}

// The entry of `name` in `parent` (at `path`), with its attributes, counted
// as one lookup by the kernel; an errno when there is none.
int entryOf(Call& call, fuse_ino_t parent, const char* name, const std::string& path, fuse_file_info* info,
            fuse_entry_param& entry) {
  entry = {};
  if (const int result = operations().getattr(call.request(), path.c_str(), &entry.attr, info); result != 0) {
    return -result;
  }
  entry.ino = call.nodes().lookup(parent, name, entry.attr.st_ino, entry.attr.st_mode & S_IFMT);
  fillInode(call.nodes(), entry.attr, entry.ino);
  entry.attr_timeout = entry.entry_timeout = kCacheSeconds;
  return 0;
}

void answerEntry(Call& call, fuse_ino_t parent, const char* name, const std::string& path) {
  fuse_entry_param entry{};
  if (const int error = entryOf(call, parent, name, path, nullptr, entry); error != 0) {
    return call.answerResult(-error);
  }
  // Not delivered (the request was interrupted meanwhile): not counted by the kernel either.
  if (fuse_reply_entry(call.answer(), &entry) != 0) call.nodes().forget(entry.ino, 1);
}

void init(void*, fuse_conn_info* connection) {
  // Cached pages are dropped at open when the contents changed (keep_cache)
  // and when the service changes them (KernelCache), not on every read:
  // that would ask for the attributes once per read.
  connection->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  // Every listing with its attributes, not only the first part of it.
  if ((connection->capable & FUSE_CAP_READDIRPLUS) != 0) {
    connection->want |= FUSE_CAP_READDIRPLUS;
    connection->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  }
  // Reads are spliced from the files' descriptors into the device.
  if ((connection->capable & FUSE_CAP_SPLICE_WRITE) != 0) connection->want |= FUSE_CAP_SPLICE_WRITE;
  if ((connection->capable & FUSE_CAP_SPLICE_MOVE) != 0) connection->want |= FUSE_CAP_SPLICE_MOVE;
  // Written data is spliced from the device into the drafts (write_buf).
  if ((connection->capable & FUSE_CAP_SPLICE_READ) != 0) connection->want |= FUSE_CAP_SPLICE_READ;
  // Transfers of up to 1 MiB (the kernel may offer less readahead); the
  // mount is made with the same max_read.
  connection->max_read = kPreferredTransferBytes;
  connection->max_write = kPreferredTransferBytes;
  connection->max_readahead = kPreferredTransferBytes;
}

// Whether a request may wait for the service, as `waits` tells from what the
// replica holds; the request itself answers what cannot be read.
template <class Waits>
bool mayWait(Waits waits) {
  try {
    return waits();
  } catch (const std::exception&) {
    return false;
  }
}

// Looks `name` up in `parent`; `unmounting` gives the request up when the
// view unmounts. A lookup that waits (a folder on the way never listed) is
// given up by the kernel's interrupt too.
void lookupNow(fuse_req_t request, fuse_ino_t parent, const char* name, std::stop_token unmounting) {
  serve(request, unmounting.stop_possible(), unmounting, [&](Call& call) {
    const NodeTable::Busy holding(call.nodes(), parent);
    if (const auto path = pathOrAnswer(call, parent, name)) answerEntry(call, parent, name, *path);
  });
}

// A lookup or listing that lists a folder never listed first runs on a task
// of the view and is answered from there, as an open that fetches does, so
// that no worker of the loop waits for the service.
void lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  DomainView& view = viewOf(request);
  const bool waits = mayWait([&] {
    const std::optional<std::string> folder = view.nodes().pathOf(parent);
    return folder && lookupWaits(view, *folder, name);
  });
  if (waits && view.runWaiting([request, parent, name = std::string(name)](std::stop_token unmounting) {
        lookupNow(request, parent, name.c_str(), unmounting);
      })) {
    return;
  }
  lookupNow(request, parent, name, {});
}

void forget(fuse_req_t request, fuse_ino_t node, uint64_t count) {
  viewOf(request).nodes().forget(node, count);
  fuse_reply_none(request);
}

void forgetMulti(fuse_req_t request, size_t count, fuse_forget_data* forgets) {
  NodeTable& nodes = viewOf(request).nodes();
  for (size_t i = 0; i < count; ++i) nodes.forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(request);
}

// A handle for a file open on a node that lost its name, where the kernel
// names none (fstat, fchmod, futimens): see DomainView::standInForFileOn.
class StandIn {
 public:
  StandIn(DomainView& view, std::uint64_t node) : file_(view.standInForFileOn(node)) {
    if (file_) info_.fh = reinterpret_cast<std::uint64_t>(&*file_);
  }
  ~StandIn() {
    if (file_) ::close(file_->fd);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  fuse_file_info* info() { return file_ ? &info_ : nullptr; }

 private:
  std::optional<DomainView::OpenFile> file_;
  fuse_file_info info_{};
};

// The open file a request on `node` goes through: the kernel's `info` when
// it names one, else, for a node that lost its name, a stand-in made in
// `standIn`; null when there is neither (the request answers by `path`).
fuse_file_info* fileFor(Call& call, fuse_ino_t node, const std::optional<std::string>& path, fuse_file_info* given,
                        std::optional<StandIn>& standIn) {
  fuse_file_info* info = fileOf(given);
  if (path || (info != nullptr && info->fh != 0)) return info;
  return standIn.emplace(call.view(), node).info();
}

// The attributes of `node` through an open file's `info` when there is one
// (also once the file lost its name), else by its path.
int attributesOf(Call& call, fuse_ino_t node, fuse_file_info* given, struct stat& status) {
  const std::optional<std::string> path = call.nodes().pathOf(node);
  std::optional<StandIn> standIn;
  fuse_file_info* info = fileFor(call, node, path, given, standIn);
  if (!path && info == nullptr) return -ENOENT;
  status = {};
  int result = operations().getattr(call.request(), orNull(path), &status, info);
  // The name shows an item of another kind than the node was given for (the
  // service replaced a file by a folder, and the kernel has not dropped the
  // name yet): its attributes would make the kernel fail the node for good
  // (EIO at every use). An open file answers for itself; otherwise ESTALE
  // makes the kernel look the name up again.
  if (result == 0 && path && call.nodes().givenForOtherKind(node, status.st_mode & S_IFMT)) {
    if (info == nullptr || info->fh == 0) return -ESTALE;
    status = {};
    result = operations().getattr(call.request(), nullptr, &status, info);
  }
  fillInode(call.nodes(), status, node);
  return result;
}

void getattr(fuse_req_t request, fuse_ino_t node, fuse_file_info* info) {
  serve(request, false, [&](Call& call) {
    struct stat status {};
    if (const int result = attributesOf(call, node, info, status); result != 0) return call.answerResult(result);
    fuse_reply_attr(call.answer(), &status, kCacheSeconds);
  });
}

// chmod, chown, truncate and utimens in that order, as a program's calls
// would be; then the attributes that result. `unmounting` gives the request
// up when the view unmounts.
void setattrNow(fuse_req_t request, fuse_ino_t node, struct stat* wanted, int fields, fuse_file_info* given,
                std::stop_token unmounting) {
  serve(request, true, unmounting, [&](Call& call) {
    const std::optional<std::string> path = call.nodes().pathOf(node);
    std::optional<StandIn> standIn;
    fuse_file_info* info = fileFor(call, node, path, given, standIn);
    if (!path && info == nullptr) return call.answerResult(-ENOENT);
    const ViewRequest view = call.request();
    int result = 0;
    if ((fields & FUSE_SET_ATTR_MODE) != 0) result = operations().chmod(view, orNull(path), wanted->st_mode, info);
    if (result == 0 && (fields & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
      const uid_t uid = (fields & FUSE_SET_ATTR_UID) != 0 ? wanted->st_uid : static_cast<uid_t>(-1);
      const gid_t gid = (fields & FUSE_SET_ATTR_GID) != 0 ? wanted->st_gid : static_cast<gid_t>(-1);
      result = operations().chown(view, orNull(path), uid, gid, info);
    }
    if (result == 0 && (fields & FUSE_SET_ATTR_SIZE) != 0) {
      result = operations().truncate(view, orNull(path), wanted->st_size, info);
    }
    if (result == 0 && (fields & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) {
      const auto timeOf = [&](int set, int now, const struct timespec& given) {
        if ((fields & now) != 0) return timespec{0, UTIME_NOW};
        if ((fields & set) != 0) return given;
        return timespec{0, UTIME_OMIT};
      };
      const struct timespec times[2] = {timeOf(FUSE_SET_ATTR_ATIME, FUSE_SET_ATTR_ATIME_NOW, wanted->st_atim),
                                        timeOf(FUSE_SET_ATTR_MTIME, FUSE_SET_ATTR_MTIME_NOW, wanted->st_mtim)};
      result = operations().utimens(view, orNull(path), times, info);
    }
    struct stat status {};
    if (result == 0) result = attributesOf(call, node, info, status);
    if (result != 0) return call.answerResult(result);
    fuse_reply_attr(call.answer(), &status, kCacheSeconds);
  });
}

// A truncate by name (truncate(2), no open file) of a file not downloaded
// yet to a size other than zero keeps the rest of its contents, which are
// fetched first: it runs on a task of the view, as an open that fetches does.
void setattr(fuse_req_t request, fuse_ino_t node, struct stat* wanted, int fields, fuse_file_info* given) {
  DomainView& view = viewOf(request);
  const fuse_file_info* file = fileOf(given);
  const bool waits = (fields & FUSE_SET_ATTR_SIZE) != 0 && (file == nullptr || file->fh == 0) && mayWait([&] {
                       const std::optional<std::string> path = view.nodes().pathOf(node);
                       return path && openWaits(view, *path, O_RDWR | (wanted->st_size == 0 ? O_TRUNC : 0));
                     });
  if (waits && view.runWaiting([request, node, copy = *wanted, fields](std::stop_token unmounting) mutable {
        setattrNow(request, node, &copy, fields, nullptr, unmounting);
      })) {
    return;
  }
  setattrNow(request, node, wanted, fields, given, {});
}

// A folder's listing, read whole when the kernel asks for its start, and
// answered in parts from there.
struct Listing {
  struct Entry {
    std::string name;
    struct stat status {};
    bool attributes = false;  // the status holds its attributes
  };
  std::mutex mutex;
  std::vector<Entry> entries;
  bool read = false;
};

Listing& listingOf(const fuse_file_info* info) { return *reinterpret_cast<Listing*>(info->fh & ~kListingBit); }

int addToListing(void* buffer, const char* name, const struct stat* status, off_t, fuse_fill_dir_flags flags) {
  Listing::Entry entry{.name = name};
  if (status != nullptr) {
    entry.status = *status;
    entry.attributes = (flags & FUSE_FILL_DIR_PLUS) != 0;
  }
  static_cast<Listing*>(buffer)->entries.push_back(std::move(entry));
  return 0;
}

void opendir(fuse_req_t request, fuse_ino_t node, fuse_file_info* info) {
  serve(request, false, [&](Call& call) {
    const auto path = pathOrAnswer(call, node);
    if (!path) return;
    if (const int result = operations().opendir(call.request(), path->c_str(), info); result != 0) {
      return call.answerResult(result);
    }
    // The kernel keeps the listing, and an open keeps what it kept while it
    // is still what the view would list (see KernelCache).
    info->cache_readdir = 1;
    info->keep_cache = call.view().kernelCache().listingKept(node) ? 1 : 0;
    const auto listing = std::make_shared<Listing>();
    info->fh = reinterpret_cast<std::uint64_t>(listing.get()) | kListingBit;
    call.view().keepFolder(info->fh, listing);
    if (fuse_reply_open(call.answer(), info) != 0) {
      call.view().forgetFolder(info->fh);
      operations().releasedir(call.request(), path->c_str(), info);
    }
  });
}

void releasedir(fuse_req_t request, fuse_ino_t node, fuse_file_info* info) {
  serve(request, false, [&](Call& call) {
    call.view().forgetFolder(info->fh);
    info->fh = 0;
    const std::optional<std::string> path = call.nodes().pathOf(node);
    call.answerResult(operations().releasedir(call.request(), orNull(path), info));
  });
}

// Answers a part of the listing; `unmounting` gives the request up when the
// view unmounts. A listing that waits (its folder never listed) is given up
// by the kernel's interrupt too.
void listNow(fuse_req_t request, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* info, bool plus,
             std::stop_token unmounting) {
  serve(request, unmounting.stop_possible(), unmounting, [&](Call& call) {
    const NodeTable::Busy holding(call.nodes(), node);
    Listing& listing = listingOf(info);
    // Answered only once the listing is let go: the kernel may release the
    // folder (and so free its listing) as soon as it has the answer.
    std::unique_lock lock(listing.mutex);
    if (offset == 0 || !listing.read) {
      const std::optional<std::string> path = call.nodes().pathOf(node);
      int result = -ENOENT;
      listing.entries.clear();
      listing.read = false;
      if (path) {
        result = operations().readdir(call.request(), path->c_str(), &listing, &addToListing, 0, info,
                                      plus ? FUSE_READDIR_PLUS : fuse_readdir_flags{});
      }
      if (result != 0) {
        lock.unlock();
        return call.answerResult(result);
      }
      listing.read = true;
    }
    std::vector<char> buffer(size);
    std::size_t used = 0;
    std::vector<std::uint64_t> counted;
    for (std::size_t i = static_cast<std::size_t>(offset); i < listing.entries.size(); ++i) {
      const Listing::Entry& entry = listing.entries[i];
      const off_t next = static_cast<off_t>(i + 1);
      std::size_t needed = 0;
      if (plus) {
        fuse_entry_param found{};
        found.attr = entry.status;
        if (entry.attributes) {
          found.ino = call.nodes().lookup(node, entry.name, entry.status.st_ino, entry.status.st_mode & S_IFMT);
          fillInode(call.nodes(), found.attr, found.ino);
          found.attr_timeout = found.entry_timeout = kCacheSeconds;
        } else {
          found.attr.st_ino = kUnknownInode;
        }
        needed = fuse_add_direntry_plus(call.raw(), buffer.data() + used, size - used, entry.name.c_str(), &found, next);
        if (needed > size - used) {
          if (found.ino != 0) call.nodes().forget(found.ino, 1);
          break;
        }
        if (found.ino != 0) counted.push_back(found.ino);
      } else {
        struct stat status {};
        status.st_mode = entry.status.st_mode;
        const std::optional<std::uint64_t> known = call.nodes().find(node, entry.name);
        status.st_ino = known                      ? call.nodes().inodeOf(*known)
                        : entry.status.st_ino != 0 ? entry.status.st_ino
                                                   : kUnknownInode;
        needed = fuse_add_direntry(call.raw(), buffer.data() + used, size - used, entry.name.c_str(), &status, next);
        if (needed > size - used) break;
      }
      used += needed;
    }
    lock.unlock();
    if (fuse_reply_buf(call.answer(), buffer.data(), used) != 0) {
      for (const std::uint64_t found : counted) call.nodes().forget(found, 1);
    }
  });
}

void list(fuse_req_t request, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* info, bool plus) {
  DomainView& view = viewOf(request);
  const bool waits = mayWait([&] {
    Listing& listing = listingOf(info);
    {
      std::lock_guard lock(listing.mutex);
      if (offset != 0 && listing.read) return false;  // answered from what was read
    }
    const std::optional<std::string> folder = view.nodes().pathOf(node);
    return folder && listingWaits(view, *folder);
  });
  if (waits && view.runWaiting([request, node, size, offset, copy = *info, plus](std::stop_token unmounting) mutable {
        listNow(request, node, size, offset, &copy, plus, unmounting);
      })) {
    return;
  }
  listNow(request, node, size, offset, info, plus, {});
}

void readdir(fuse_req_t request, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* info) {
  list(request, node, size, offset, info, false);
}

void readdirplus(fuse_req_t request, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* info) {
  list(request, node, size, offset, info, true);
}

// Opens `node`; `unmounting` gives the request up when the view unmounts.
void openNow(fuse_req_t request, fuse_ino_t node, fuse_file_info* info, std::stop_token unmounting) {
  serve(request, true, unmounting, [&](Call& call) {
    const auto path = pathOrAnswer(call, node);
    if (!path) return;
    if (const int result = operations().open(call.request(), path->c_str(), info); result != 0) {
      return call.answerResult(result);
    }
    call.view().openedOn(info->fh, node);
    // Not delivered: the kernel never sends its release.
    if (fuse_reply_open(call.answer(), info) != 0) operations().release(call.request(), path->c_str(), info);
  });
}

// An open that may wait for the service (a fetch, a first listing) runs on
// a task of the view and is answered from there, so that no worker of the
// loop waits for the service.
void open(fuse_req_t request, fuse_ino_t node, fuse_file_info* info) {
  DomainView& view = viewOf(request);
  bool waits = false;
  try {
    const std::optional<std::string> path = view.nodes().pathOf(node);
    waits = path && openWaits(view, *path, info->flags);
  } catch (const std::exception&) {
    // Answered by the open itself.
  }
  if (waits && view.runWaiting([request, node, copy = *info](std::stop_token unmounting) mutable {
        openNow(request, node, &copy, unmounting);
      })) {
    return;
  }
  openNow(request, node, info, {});
}

void create(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* info) {
  serve(request, false, [&](Call& call) {
    const NodeTable::Busy holding(call.nodes(), parent);
    const auto path = pathOrAnswer(call, parent, name);
    if (!path) return;
    if (const int result = operations().create(call.request(), path->c_str(), mode, info); result != 0) {
      return call.answerResult(result);
    }
    fuse_entry_param entry{};
    if (const int error = entryOf(call, parent, name, *path, info, entry); error != 0) {
      operations().release(call.request(), path->c_str(), info);
      return call.answerResult(-error);
    }
    call.view().openedOn(info->fh, entry.ino);
    if (fuse_reply_create(call.answer(), &entry, info) != 0) {
      call.nodes().forget(entry.ino, 1);
      operations().release(call.request(), path->c_str(), info);
    }
  });
}

// Answered straight from the open file's descriptor: spliced into the
// device where the kernel allows it, copied once otherwise.
void read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
  serve(request, false, [&](Call& call) {
    fuse_bufvec data{};  // one buffer, as FUSE_BUFVEC_INIT makes it (a C compound literal)
    data.count = 1;
    data.buf[0].size = size;
    data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    data.buf[0].fd = reinterpret_cast<const DomainView::OpenFile*>(info->fh)->fd;
    data.buf[0].pos = offset;
    fuse_reply_data(call.answer(), &data, FUSE_BUF_SPLICE_MOVE);
  });
}

void writeBuf(fuse_req_t request, fuse_ino_t, fuse_bufvec* data, off_t offset, fuse_file_info* info) {
  serve(request, false, [&](Call& call) {
    const int count = operations().write_buf(call.request(), nullptr, data, offset, info);
    if (count < 0) return call.answerResult(count);
    fuse_reply_write(call.answer(), static_cast<size_t>(count));
  });
}

void flush(fuse_req_t request, fuse_ino_t node, fuse_file_info* info) {
  serve(request, false, [&](Call& call) {
    const std::optional<std::string> path = call.nodes().pathOf(node);
    call.answerResult(operations().flush(call.request(), orNull(path), info));
  });
}

void release(fuse_req_t request, fuse_ino_t node, fuse_file_info* info) {
  serve(request, false, [&](Call& call) {
    const std::optional<std::string> path = call.nodes().pathOf(node);
    call.answerResult(operations().release(call.request(), orNull(path), info));
  });
}

void fsync(fuse_req_t request, fuse_ino_t node, int dataOnly, fuse_file_info* info) {
  serve(request, false, [&](Call& call) {
    const std::optional<std::string> path = call.nodes().pathOf(node);
    call.answerResult(operations().fsync(call.request(), orNull(path), dataOnly, info));
  });
}

void mkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode) {
  serve(request, false, [&](Call& call) {
    const NodeTable::Busy holding(call.nodes(), parent);
    const auto path = pathOrAnswer(call, parent, name);
    if (!path) return;
    if (const int result = operations().mkdir(call.request(), path->c_str(), mode); result != 0) {
      return call.answerResult(result);
    }
    answerEntry(call, parent, name, *path);
  });
}

// unlink and rmdir: once the name is gone, its node keeps no path.
// `unmounting` gives the request up when the view unmounts; a removal that
// waits (to list a folder never listed) is given up by the kernel's
// interrupt too.
void removeName(fuse_req_t request, fuse_ino_t parent, const char* name,
                int (*remove)(const ViewRequest&, const char* path), std::stop_token unmounting = {}) {
  serve(request, unmounting.stop_possible(), unmounting, [&](Call& call) {
    const NodeTable::Busy holding(call.nodes(), parent);
    const auto path = pathOrAnswer(call, parent, name);
    if (!path) return;
    const int result = remove(call.request(), path->c_str());
    if (result == 0) call.nodes().remove(parent, name);
    call.answerResult(result);
  });
}

void unlink(fuse_req_t request, fuse_ino_t parent, const char* name) {
  removeName(request, parent, name, operations().unlink);
}

// A folder never listed must be listed to know it is empty: that runs on a
// task of the view, as a first listing does.
void rmdir(fuse_req_t request, fuse_ino_t parent, const char* name) {
  DomainView& view = viewOf(request);
  const bool waits = mayWait([&] {
    const std::optional<std::string> path = view.nodes().pathOf(parent, name);
    return path && removalWaits(view, *path);
  });
  if (waits && view.runWaiting([request, parent, name = std::string(name)](std::stop_token unmounting) {
        removeName(request, parent, name.c_str(), operations().rmdir, unmounting);
      })) {
    return;
  }
  removeName(request, parent, name, operations().rmdir);
}

// Renames `name`; `unmounting` gives the request up when the view unmounts.
// A rename that waits (for the contents the file it replaces takes) is
// given up by the kernel's interrupt too.
void renameNow(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
               unsigned int flags, std::stop_token unmounting) {
  serve(request, unmounting.stop_possible(), unmounting, [&](Call& call) {
    const NodeTable::Busy holding(call.nodes(), parent);
    const NodeTable::Busy holdingTarget(call.nodes(), newParent);
    const auto from = pathOrAnswer(call, parent, name);
    if (!from) return;
    const auto to = pathOrAnswer(call, newParent, newName);
    if (!to) return;
    const int result = operations().rename(call.request(), from->c_str(), to->c_str(), flags);
    if (result == 0) call.nodes().rename(parent, name, newParent, newName);
    call.answerResult(result);
  });
}

// A rename of a file not downloaded yet over another file, which takes its
// contents, of a folder over one never listed, or of a folder out of the
// trash into "expunged" (deleting it lists what it holds), runs on a task of
// the view, as an open that fetches does.
void rename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
            unsigned int flags) {
  DomainView& view = viewOf(request);
  const bool waits = mayWait([&] {
    const std::optional<std::string> from = view.nodes().pathOf(parent, name);
    const std::optional<std::string> to = view.nodes().pathOf(newParent, newName);
    return from && to && renameWaits(view, *from, *to);
  });
  if (waits && view.runWaiting([request, parent, name = std::string(name), newParent, newName = std::string(newName),
                                 flags](std::stop_token unmounting) {
        renameNow(request, parent, name.c_str(), newParent, newName.c_str(), flags, unmounting);
      })) {
    return;
  }
  renameNow(request, parent, name, newParent, newName, flags, {});
}

void statfs(fuse_req_t request, fuse_ino_t) {
  serve(request, false, [&](Call& call) {
    struct statvfs status {};
    if (const int result = operations().statfs(call.request(), "/", &status); result != 0) {
      return call.answerResult(result);
    }
    fuse_reply_statfs(call.answer(), &status);
  });
}

// Links, symbolic links and special files have no place on the service: refused, deliberately.
void symlink(fuse_req_t request, const char*, fuse_ino_t, const char*) { fuse_reply_err(request, EPERM); }
void link(fuse_req_t request, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(request, EPERM); }
void mknod(fuse_req_t request, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(request, EPERM); }

fuse_lowlevel_ops makeOperations() {
  fuse_lowlevel_ops table{};
  table.init = init;
  table.lookup = lookup;
  table.forget = forget;
  table.forget_multi = forgetMulti;
  table.getattr = getattr;
  table.setattr = setattr;
  table.opendir = opendir;
  table.readdir = readdir;
  table.readdirplus = readdirplus;
  table.releasedir = releasedir;
  table.open = open;
  table.create = create;
  table.read = read;
  table.write_buf = writeBuf;
  table.flush = flush;
  table.release = release;
  table.fsync = fsync;
  table.mkdir = mkdir;
  table.unlink = unlink;
  table.rmdir = rmdir;
  table.rename = rename;
  table.statfs = statfs;
  table.symlink = symlink;
  table.link = link;
  table.mknod = mknod;
  return table;
}

}  // namespace

const fuse_lowlevel_ops& lowLevelOperations() {
  static const fuse_lowlevel_ops table = makeOperations();
  return table;
}

}  // namespace vantrel::host
