/*
 * Answers the mount's file operations that concern the trash, choosing by the area placeOf found
 * for the path. A function that returns false or no value leaves the operation to the caller,
 * which goes on with the replica's items; a failure is thrown. Records are real files on disk, and
 * access to an existing one goes through recordFile, which by default has missing records written
 * first. After a move or deletion that renameWithin did not handle, moved or removed brings the
 * local name and the record in line, and both need the item as it was before the change.
 */
#include "host/fuse/view_trash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/fuse/trash_info.h"
#include "platform/base/error.h"

namespace vantrel::host::trash {
namespace {

// A record of "info": the real file (written first when the item was trashed elsewhere).
std::filesystem::path recordFile(DomainHost& domain, const Place& place, bool complete = true) {
  // An item trashed elsewhere may have no record on disk yet, and using its path would then fail
  // with ENOENT.
  if (complete) writeMissingTrashInfo(domain);
  // Drops the leading slash: "/a.trashinfo" gives "a.trashinfo". The place must lie below the top
  // of "info", because substr(1) throws on an empty string.
  return trashInfoFile(domain, place.rest.substr(1));
}

// Wraps a system call that reports failure through errno. Pass the call itself as the argument:
// temporaries such as its path then live until errno has been read, so their destruction cannot
// change it.
void check(int result) {
  if (result != 0) throw POSIXError(errno);
}

// The item directly in "files" at `place`; none for a place deeper down.
std::optional<ReplicaItem> trashedItem(DomainHost& domain, const Place& place) {
  // The search starts after the leading slash, so "/a" passes and "/a/b" does not. Callers rule
  // out the top of "files" first, as its empty rest has no name to cut out.
  if (place.area != Place::trashFiles || place.rest.find('/', 1) != std::string::npos) return std::nullopt;
  return domain.replica().itemAt({place.rest.substr(1)}, fp::ItemIdentifier::trashContainer());
}

// Lists every folder below `folder` (those never listed are enumerated), so
// that a removal of the folder knows every item it removes. `stop` gives
// it up (CancellationError).
void listSubtree(DomainHost& domain, const fp::ItemIdentifier& folder, std::stop_token stop) {
  // Folders still to be listed wait on an explicit stack, so a deep tree does not deepen the call
  // stack. The listings are used here only to find more folders; what matters is that the domain
  // has enumerated them.
  std::vector<fp::ItemIdentifier> folders{folder};
  while (!folders.empty()) {
    const fp::ItemIdentifier next = std::move(folders.back());
    folders.pop_back();
    for (const ReplicaItem& child : domain.list(next, stop)) {
      if (child.properties.isFolder) folders.push_back(child.properties.identifier);
    }
  }
}

}  // namespace

const std::string& folderName() {
  static const std::string name = ".Trash-" + std::to_string(::getuid());
  return name;
}

Place placeOf(const std::string& path) {
  static const std::string top = "/" + folderName();
  if (path == top) return {Place::trashFolder, ""};
  for (const auto& [area, name] : {std::pair{Place::trashFiles, "/files"}, std::pair{Place::trashInfo, "/info"},
                                   std::pair{Place::trashExpunged, "/expunged"}}) {
    // The slash in the comparison keeps longer names apart: for uid 1000, "/.Trash-1000/files/a/b"
    // gives "files" with the rest "/a/b", but "/.Trash-1000/files2" does not match.
    const std::string prefix = top + name;
    if (path == prefix || path.starts_with(prefix + "/")) return {area, path.substr(prefix.size())};
  }
  // The rest is the whole path here, unlike in the trash areas. An unknown name inside the trash
  // folder also ends up here.
  return {Place::domain, path};
}

bool attributes(DomainHost& domain, const Place& place, struct stat& status, bool complete) {
  if (place.isTrashTop()) {
    // Its times are those of the records' folder: it changes as the trash does.
    struct stat records {};
    check(::lstat(trashInfoFolder(domain).c_str(), &records));
    status.st_mode = S_IFDIR | 0700;  // the freedesktop trash wants it private
    status.st_nlink = 2;
    status.st_mtim = records.st_mtim;
    status.st_ctim = records.st_ctim;
    status.st_atim = records.st_atim;
    return true;
  }
  // The top of "expunged" was answered above, so only paths below it get here.
  if (place.area == Place::trashExpunged) throw POSIXError(ENOENT);  // emptied as soon as filled
  if (place.area != Place::trashInfo) return false;
  // Read into a separate struct so that only the size, blocks and modification time are taken
  // over. The mode is set to 0600 whatever the real file has, and fields not assigned keep the
  // caller's values.
  struct stat stored {};
  check(::lstat(recordFile(domain, place, complete).c_str(), &stored));
  status.st_mode = S_IFREG | 0600;
  status.st_nlink = 1;
  status.st_size = stored.st_size;
  status.st_blocks = stored.st_blocks;
  status.st_mtim = stored.st_mtim;
  return true;
}

std::optional<std::vector<std::string>> folderNames(DomainHost& domain, const Place& place, bool complete) {
  if (place.area == Place::trashFolder) return std::vector<std::string>{"files", "info", "expunged"};
  if (place.area == Place::trashExpunged) return std::vector<std::string>{};
  if (place.area != Place::trashInfo || !place.rest.empty()) return std::nullopt;
  // Has to run before the iteration, so that the records it writes appear in this same listing.
  if (complete) writeMissingTrashInfo(domain);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(trashInfoFolder(domain))) {
    if (std::string name = entry.path().filename(); isTrashInfoName(name)) names.push_back(std::move(name));
  }
  return names;
}

std::optional<int> openRecord(DomainHost& domain, const Place& place, int flags, bool create) {
  if (place.area != Place::trashInfo) return std::nullopt;
  const std::filesystem::path file =
      create ? trashInfoFile(domain, place.rest.substr(1)) : recordFile(domain, place);
  // A created record is opened for reading and writing whatever access was asked for, while other
  // flags such as O_EXCL stay: O_WRONLY | O_EXCL becomes O_RDWR | O_EXCL | O_CREAT. Without
  // `create`, O_CREAT is removed, so a missing record fails instead of appearing empty. The caller
  // owns the descriptor.
  const int fd = ::open(file.c_str(), (create ? (flags & ~O_ACCMODE) | O_CREAT | O_RDWR : flags & ~O_CREAT) | O_CLOEXEC,
                        0600);
  if (fd < 0) throw POSIXError(errno, file.string());
  return fd;
}

bool truncateRecord(DomainHost& domain, const Place& place, off_t size) {
  if (place.area != Place::trashInfo) return false;
  check(::truncate(recordFile(domain, place).c_str(), size));
  return true;
}

bool makeFolder(const Place& place) {
  // Tested first, so mkdir of "expunged" itself reports EEXIST while "expunged/x" goes on to
  // EPERM.
  if (place.isTrashTop()) throw POSIXError(EEXIST);  // the trash's own folders
  if (place.area == Place::trashInfo || place.area == Place::trashExpunged) throw POSIXError(EPERM);
  return false;
}

bool removeRecord(DomainHost& domain, const Place& place) {
  if (place.area == Place::trashExpunged) throw POSIXError(ENOENT);
  if (place.area != Place::trashInfo) return false;
  check(::unlink(recordFile(domain, place).c_str()));
  return true;
}

bool renameWithin(DomainHost& domain, const Place& from, const Place& to, std::stop_token stop) {
  // Also guarantees that both places have a name after the slash, which the substr(1) calls
  // further down rely on.
  if (from.isTrashTop() || to.isTrashTop()) throw POSIXError(EACCES);
  if (from.area == Place::trashInfo || to.area == Place::trashInfo) {
    if (from.area != to.area) throw POSIXError(EXDEV);
    const std::filesystem::path target = trashInfoFile(domain, to.rest.substr(1));
    // The source may be a record not written yet, so it goes through recordFile; the target is
    // only a path, and an existing record there is replaced.
    check(::rename(recordFile(domain, from).c_str(), target.c_str()));
    return true;
  }
  if (from.area == Place::trashExpunged) throw POSIXError(ENOENT);
  if (to.area != Place::trashExpunged) return false;
  // Emptying the trash: what is renamed into "expunged" is deleted for good.
  if (from.area != Place::trashFiles) throw POSIXError(EXDEV);
  // Only an item directly in "files" can be expunged; one deeper in a trashed folder finds nothing
  // here and gives ENOENT.
  const std::optional<ReplicaItem> item = trashedItem(domain, from);
  if (!item) throw POSIXError(ENOENT);
  // Comes before the removal is recorded, so that a stop or a failed listing throws while nothing
  // has been deleted yet.
  if (item->properties.isFolder) listSubtree(domain, item->properties.identifier, std::move(stop));
  domain.recordRemoval(item->properties.identifier);
  removed(domain, *item, from);
  return true;
}

bool keepsServiceName(const Place& to) { return to.area == Place::trashFiles; }

void moved(DomainHost& domain, const ReplicaItem& item, const Place& from, const Place& to, const std::string& name) {
  // Only an item directly in "files" takes the name as its local name; one moved into a trashed
  // folder does not.
  if (to.area == Place::trashFiles && to.rest.find('/', 1) == std::string::npos) {
    domain.replica().setLocalName(item.properties.identifier, name);
  }
  // A move within "files" keeps the record. `from` is passed on because removed checks where the
  // item lay.
  if (from.area == Place::trashFiles && to.area != Place::trashFiles) removed(domain, item, from);
}

void removed(DomainHost& domain, const ReplicaItem& item, const Place& place) {
  if (place.area == Place::trashFiles && place.rest.find('/', 1) == std::string::npos) {
    // The record is found by the local name the item had in the trash, which can differ from its
    // name on the service: "same.2.txt" for a file the service calls "same.txt".
    removeTrashInfo(domain, item.localName);
  }
}

}  // namespace vantrel::host::trash
