// Disk usage and eviction of the downloaded (materialized) items of the
// account's File Provider domain.
//
// The File Provider system keeps, per domain, the set of items whose contents
// or listing it holds locally. The Workspaces tab shows how much disk space
// each synced workspace's downloaded files take; turning a workspace's Finder
// sync off evicts its trashed items. Both walk that set page by page.
//
// Everything here blocks (pages, user-visible locations, lstat, evictions)
// and is meant for a worker thread; the model awaits it through its Runtime.
// Each call checks `stop` before the first page, before every item and before
// every further page, and throws CancellationError once it is requested.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <variant>

#include "platform/fileprovider/enumerator.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/item_identifier.h"
#include "platform/fileprovider/manager.h"
#include "sync/account/account_mount.h"

namespace vantrel {

// One workspace's downloaded size: the bytes its files occupy on disk
// (allocated blocks, not logical sizes), or why it could not be measured
// (an error's description). Equal when of the same case and value.
class WorkspaceDiskUsage {
 public:
  static WorkspaceDiskUsage bytes(std::int64_t count) { return WorkspaceDiskUsage(count); }
  static WorkspaceDiskUsage unavailable(std::string message) { return WorkspaceDiskUsage(std::move(message)); }

  bool isAvailable() const noexcept { return std::holds_alternative<std::int64_t>(value_); }
  // The byte count; 0 for an unavailable measurement.
  std::int64_t byteCount() const noexcept { return isAvailable() ? std::get<std::int64_t>(value_) : 0; }
  // The failure's text; empty for a measured one.
  const std::string& message() const noexcept;

  friend bool operator==(const WorkspaceDiskUsage&, const WorkspaceDiskUsage&) = default;

 private:
  explicit WorkspaceDiskUsage(std::variant<std::int64_t, std::string> value) : value_(std::move(value)) {}
  std::variant<std::int64_t, std::string> value_;
};

using DiskUsageMap = std::map<std::string, WorkspaceDiskUsage>;

// One item of the materialized set as the walk reports it.
struct MaterializedItem {
  fp::ItemIdentifier identifier;
  fp::ItemIdentifier parent;
  // True only when the item answers a content type that conforms to the
  // folder type; an item without a type counts as a file.
  bool isDirectory = false;

  static MaterializedItem of(const fp::Item& item);
};

// Pages asked of the system per walk step.
inline constexpr int kMaterializedPageSize = 128;

// Calls `visit` once per item of `manager`'s materialized set, in the order
// the system reports them, from the first (empty) page to the last. The
// enumerator is invalidated on every way out. Throws a page's error, the
// visitor's error, or CancellationError.
void visitMaterializedItems(fp::Manager& manager, const std::function<void(const MaterializedItem&)>& visit,
                            std::stop_token stop);
// The same walk over a given enumerator of materialized items, which it
// invalidates on every way out.
void visitMaterializedItems(fp::Enumerator& enumerator, const std::function<void(const MaterializedItem&)>& visit,
                            std::stop_token stop);

// The bytes `file` occupies: st_blocks x 512 for a regular file (a dataless
// placeholder is sparse and counts 0), 0 for anything else (folder, symbolic
// link, special file); never follows a link. Throws POSIXError with lstat's
// errno (EIO when unknown).
std::int64_t allocatedSize(const std::filesystem::path& file);

// The downloaded size of each workspace of `workspaceIDs` (every one starts
// at 0 bytes; an empty set walks nothing). Folders and items that do not
// resolve to a requested workspace of `account` are skipped; a file that is
// gone (missing-item error) is skipped; any other failure to locate or
// measure a file marks only its workspace unavailable, and that workspace is
// not measured further. Throws the walk's errors.
DiskUsageMap measureDiskUsage(fp::Manager& manager, const AccountMount& account,
                              const std::set<std::string>& workspaceIDs, std::stop_token stop);

// Evicts the downloaded top-level trashed items of `workspaceID`: first
// collects, in the walk's order, the items whose parent is the trash
// container and that resolve to that workspace, then evicts them in order.
// An item already gone is passed over; any other error is thrown at once and
// the rest stay downloaded.
void evictTrashedItems(fp::Manager& manager, const AccountMount& account, const std::string& workspaceID,
                       std::stop_token stop);

}  // namespace vantrel
