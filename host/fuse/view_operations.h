// The file-system operations of a DomainView, by path below the mount ("/"
// is the domain's root). The mount's low-level glue (low_level_operations.h)
// turns the kernel's node numbers into these paths and calls them.
#pragma once

#include <fuse3/fuse.h>

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "host/fuse/kernel_cache.h"
#include "platform/fileprovider/error.h"

namespace vantrel::host {

class DomainView;

// Runs `step`, which finds items by path or row and records a change of
// them, again when an identifier it read was replaced meanwhile (the item's
// creation was answered): fp::Error noSuchItem. Each answered creation
// replaces one identifier, once; the folders of a tree just made are
// answered one after another, parents first, so a step deep in it can lose
// one look to each of them (git's first lock files in a new clone's .git,
// four folders down). Rethrows after that many looks, or any other error.
template <class Step>
auto lookingAgainWhileReplaced(Step step) {
  constexpr int kLooks = 64;
  for (int attempt = 1;; ++attempt) {
    try {
      return step();
    } catch (const fp::Error& error) {
      if (error.code() != fp::Error::noSuchItem || attempt >= kLooks) throw;
    }
  }
}

// The largest read and write the kernel sends the view (its max_read,
// max_write and readahead), and the I/O size its files advertise.
constexpr unsigned kPreferredTransferBytes = 1 << 20;

// One request of the kernel, as an operation sees it.
struct ViewRequest {
  DomainView& view;
  // Requested when the kernel interrupts the request (its program got a
  // signal): an operation waiting on the service gives up with EINTR.
  std::stop_token interrupted;
};

// The operations; each returns 0 (or a count) or a negative errno. The
// signatures follow libfuse's path-based table: `path` is null for a file
// that lost its name while open, which `info` then reaches.
struct ViewOperations {
  int (*getattr)(const ViewRequest&, const char* path, struct stat*, fuse_file_info*);
  int (*readdir)(const ViewRequest&, const char* path, void* buffer, fuse_fill_dir_t, off_t, fuse_file_info*,
                 fuse_readdir_flags);
  int (*open)(const ViewRequest&, const char* path, fuse_file_info*);
  int (*create)(const ViewRequest&, const char* path, mode_t, fuse_file_info*);
  int (*read)(const ViewRequest&, const char* path, char* buffer, size_t, off_t, fuse_file_info*);
  // Returns the count written: all of `data`, or an errno.
  int (*write_buf)(const ViewRequest&, const char* path, fuse_bufvec* data, off_t, fuse_file_info*);
  int (*truncate)(const ViewRequest&, const char* path, off_t, fuse_file_info*);
  int (*flush)(const ViewRequest&, const char* path, fuse_file_info*);
  int (*fsync)(const ViewRequest&, const char* path, int, fuse_file_info*);
  int (*release)(const ViewRequest&, const char* path, fuse_file_info*);
  int (*opendir)(const ViewRequest&, const char* path, fuse_file_info*);
  int (*releasedir)(const ViewRequest&, const char* path, fuse_file_info*);
  int (*mkdir)(const ViewRequest&, const char* path, mode_t);
  int (*unlink)(const ViewRequest&, const char* path);
  int (*rmdir)(const ViewRequest&, const char* path);
  int (*rename)(const ViewRequest&, const char* from, const char* to, unsigned int flags);
  int (*utimens)(const ViewRequest&, const char* path, const struct timespec times[2], fuse_file_info*);
  int (*chmod)(const ViewRequest&, const char* path, mode_t, fuse_file_info*);
  int (*chown)(const ViewRequest&, const char* path, uid_t, gid_t, fuse_file_info*);
  int (*statfs)(const ViewRequest&, const char* path, struct statvfs*);
};

const ViewOperations& viewOperations();

// Whether opening `path` with `flags` may wait for the service: contents to
// fetch, or folders on the way never listed. Reads only what the replica holds.
bool openWaits(DomainView& view, const std::string& path, int flags);

// Whether renaming `from` to `to` may wait for the service: a file not
// downloaded yet renamed over another file, which takes its contents, or a
// folder over a folder never listed (which must be empty). Whether removing
// the folder `path` may: it was never listed. Read only what the replica holds.
bool renameWaits(DomainView& view, const std::string& from, const std::string& to);
bool removalWaits(DomainView& view, const std::string& path);

// Whether looking `name` up in `folder` (a path below the mount), or
// listing `folder`, may wait for the service: a folder on the way (or the
// folder itself) was never listed. Reads only what the replica holds.
bool lookupWaits(DomainView& view, const std::string& folder, const std::string& name);
bool listingWaits(DomainView& view, const std::string& folder);

// What the kernel is answered now for the names in `folder` (a path below
// the mount), as KernelCache's stamps (for every name when `names` is null);
// none when the folder is not there. Reads what the replica holds: never
// lists a folder or waits for the service.
std::optional<KernelCache::Shown> stampsIn(DomainView& view, const std::string& folder,
                                          const std::set<std::string>* names);

// The errno a file manager understands for an error of the domain, of the
// local disk or of the replica's database (which tells a full disk its own way).
int errnoOf(const std::exception_ptr& error);

}  // namespace vantrel::host
