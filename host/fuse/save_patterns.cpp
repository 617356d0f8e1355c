#include "host/fuse/save_patterns.h"

#include <algorithm>

#include "host/fuse/domain_view.h"
#include "host/fuse/view_operations.h"
#include "host/fuse/view_trash.h"
#include "platform/fileprovider/error.h"

namespace vantrel::host {
namespace {

// Renames noted at once at most; the oldest go first. A save completes
// within moments, so only a program renaming many files away and keeping
// them meets the bound, and then loses only the merge, never a change.
constexpr std::size_t kMaxNoted = 64;

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool inDomain(const std::string& path) { return trash::placeOf(path).area == trash::Place::domain; }

// The item of `row` as it is now, one removed excepted.
ReplicaItem current(const Replica& replica, std::int64_t row) {
  std::optional<ReplicaItem> item = replica.itemAtRow(row);
  if (!item || item->pending == PendingChange::remove) throw fp::Error(fp::Error::noSuchItem);
  return std::move(*item);
}

}  // namespace

void SavePatterns::renamed(const ReplicaItem& item, const std::string& from, const std::string& to) {
  if (item.properties.isFolder || from == to || folderOf(from) != folderOf(to) || !inDomain(from) || !inDomain(to)) {
    return;
  }
  std::lock_guard lock(mutex_);
  renamed_[item.row] = Renamed{from, to, item.changeSerial, false};
  if (renamed_.size() > kMaxNoted) {
    renamed_.erase(std::ranges::min_element(renamed_, {}, [](const auto& entry) { return entry.second.serial; }));
  }
}

void SavePatterns::created(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto& [row, renamed] : renamed_) {
    if (renamed.from == path) renamed.recreated = true;
  }
}

void SavePatterns::left(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto& [row, renamed] : renamed_) {
    if (renamed.from == path) renamed.recreated = false;
  }
}

std::optional<std::string> SavePatterns::savedOver(const ReplicaItem& item, const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto node = renamed_.extract(item.row);
  if (node.empty()) return std::nullopt;
  const Renamed& renamed = node.mapped();
  if (renamed.to != path || renamed.serial != item.changeSerial || !renamed.recreated) return std::nullopt;
  return renamed.from;
}

bool completeSave(DomainView& view, const ReplicaItem& item, const std::string& path) {
  if (item.properties.isFolder) return false;
  const std::optional<std::string> original = view.savePatterns().savedOver(item, path);
  if (!original) return false;
  DomainHost& domain = view.domain();
  Replica& replica = domain.replica();
  const std::string name = original->substr(original->rfind('/') + 1);
  const std::optional<ReplicaItem> written = replica.itemAt({name}, item.properties.parent);
  // Contents to take without waiting on the service: a new file has them here
  // unless they were evicted since it was sent.
  if (!written || written->properties.isFolder || written->row == item.row ||
      written->content == ContentState::dataless) {
    return false;
  }
  // The original takes the new contents first: whatever happens next, they
  // are never held by the new file alone when it goes.
  const ReplicaItem kept = lookingAgainWhileReplaced([&] {
    return domain.recordContents(current(replica, item.row).properties.identifier,
                                 domain.fetch(current(replica, written->row).properties.identifier, nullptr, {}));
  });
  view.redirectDraft(*original, *written, kept);
  view.discardDraftsOf(written->row);  // before the new file goes, as for a rename over a file
  lookingAgainWhileReplaced([&] { domain.recordRemoval(current(replica, written->row).properties.identifier); });
  // The name is free on the service only once a new file sent there is
  // removed: the original's change goes after that removal.
  lookingAgainWhileReplaced([&] { replica.requeue(current(replica, item.row).properties.identifier); });
  lookingAgainWhileReplaced(
      [&] { domain.recordMove(current(replica, item.row).properties.identifier, std::nullopt, name); });
  view.attributes().carry(written->row, item.row);
  return true;
}

}  // namespace vantrel::host
