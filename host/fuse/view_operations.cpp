// The operations behind a domain's mount. Paths are below the mount ("/" is
// the domain's root); names are the replica's local names. The trash
// container is the mount's freedesktop trash (see view_trash.h).
#define FUSE_USE_VERSION 31
#include "host/fuse/view_operations.h"

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "host/fuse/domain_view.h"
#include "host/fuse/view_trash.h"
#include "platform/base/error.h"
#include "platform/base/uuid.h"
#include "platform/fileprovider/error.h"

namespace vantrel::host {
namespace {

DomainView& view() { return *static_cast<DomainView*>(fuse_get_context()->private_data); }

// The errno a file manager understands for an error of the domain.
int errnoOf(const std::exception_ptr& error) {
  const ErrorView seen = describeError(error);
  if (seen.domain == kPOSIXErrorDomain) return static_cast<int>(seen.code);
  if (seen.domain == kCocoaErrorDomain) {
    if (seen.code == CocoaError::fileNoSuchFile || seen.code == CocoaError::fileReadNoSuchFile) return ENOENT;
    if (seen.code == CocoaError::fileWriteNoPermission) return EACCES;
    return EIO;
  }
  if (seen.domain != fp::kErrorDomain) return EIO;
  switch (seen.code) {
    case fp::Error::noSuchItem: return ENOENT;
    case fp::Error::filenameCollision: return EEXIST;
    case fp::Error::directoryNotEmpty: return ENOTEMPTY;
    case fp::Error::notAuthenticated:
    case fp::Error::deletionRejected: return EACCES;
    case fp::Error::serverUnreachable: return ENOTCONN;
    default: return EIO;
  }
}

// Runs an operation; an exception becomes its negative errno.
template <class Operation>
int answer(Operation operation) {
  try {
    return operation();
  } catch (...) {
    return -errnoOf(std::current_exception());
  }
}

// The daemon's user never changes: asked once, not on every call of the mount.
uid_t ownUid() {
  static const uid_t uid = ::getuid();
  return uid;
}
gid_t ownGid() {
  static const gid_t gid = ::getgid();
  return gid;
}
using trash::Place;
using trash::placeOf;

std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The item at `path`: the root container for "/", the trash container for
// the trash's "files", else an attached item; none in the trash's own folders.
// Folders on the way that were never listed are enumerated first.
std::optional<fp::ItemIdentifier> identifierAt(DomainHost& domain, const std::string& path) {
  const Place place = placeOf(path);
  if (place.area != Place::domain && place.area != Place::trashFiles) return std::nullopt;
  const fp::ItemIdentifier& top =
      place.area == Place::trashFiles ? fp::ItemIdentifier::trashContainer() : fp::ItemIdentifier::rootContainer();
  const std::vector<std::string> parts = componentsOf(place.rest);
  if (auto found = domain.replica().resolve(parts, top)) return found;
  fp::ItemIdentifier current = top;
  for (const std::string& part : parts) {
    const std::vector<ReplicaItem> children = domain.list(current, {});
    const auto it = std::ranges::find(children, part, &ReplicaItem::localName);
    if (it == children.end()) return std::nullopt;
    current = it->properties.identifier;
  }
  return current;
}

fp::ItemIdentifier requireIdentifier(DomainHost& domain, const std::string& path) {
  auto found = identifierAt(domain, path);
  if (!found) throw POSIXError(ENOENT);
  return *found;
}

// The item at `path` (no container): read at once when the replica has it,
// else once the folders on the way are listed.
ReplicaItem requireItem(DomainHost& domain, const std::string& path) {
  const Place place = placeOf(path);
  if (place.area == Place::domain || place.area == Place::trashFiles) {
    const fp::ItemIdentifier& top =
        place.area == Place::trashFiles ? fp::ItemIdentifier::trashContainer() : fp::ItemIdentifier::rootContainer();
    if (auto item = domain.replica().itemAt(componentsOf(place.rest), top)) return std::move(*item);
  }
  auto item = domain.replica().item(requireIdentifier(domain, path));
  if (!item) throw POSIXError(ENOENT);
  return std::move(*item);
}

// The parent folder of `path` and the last component.
std::pair<fp::ItemIdentifier, std::string> parentAndName(DomainHost& domain, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string parentPath = slash == 0 ? "/" : path.substr(0, slash);
  const fp::ItemIdentifier parent = requireIdentifier(domain, parentPath);
  if (const auto item = domain.replica().item(parent); item && !item->properties.isFolder) throw POSIXError(ENOTDIR);
  return {parent, path.substr(slash + 1)};
}

// The time shown for what has no stored contents (folders, dataless files):
// when the process started, rather than 1970.
struct timespec startTime() {
  static const struct timespec started = [] {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
  }();
  return started;
}

void folderAttributes(struct stat& status) {
  status.st_mode = S_IFDIR | 0755;
  status.st_nlink = 2;
  status.st_mtim = status.st_ctim = status.st_atim = startTime();
}

void fileAttributes(struct stat& status, const std::filesystem::path& file) {
  struct stat stored {};
  if (::stat(file.c_str(), &stored) != 0) throw POSIXError(errno);
  status.st_mode = S_IFREG | 0644;
  status.st_nlink = 1;
  status.st_size = stored.st_size;
  status.st_blocks = stored.st_blocks;
  status.st_mtim = stored.st_mtim;
}

void itemAttributes(DomainHost& domain, const ReplicaItem& item, struct stat& status) {
  if (item.properties.isFolder) return folderAttributes(status);
  if (item.content != ContentState::dataless) return fileAttributes(status, domain.replica().contentPath(item));
  status.st_mode = S_IFREG | 0644;
  status.st_nlink = 1;
  status.st_size = item.properties.size.value_or(0);
  status.st_blocks = 0;  // nothing downloaded
  status.st_mtim = status.st_ctim = status.st_atim = startTime();
}

int getattr(const char* path, struct stat* status, fuse_file_info*) {
  return answer([&] {
    std::memset(status, 0, sizeof *status);
    status->st_uid = ownUid();
    status->st_gid = ownGid();
    DomainView& v = view();
    // A draft closed meanwhile is gone with its file: the item answers then.
    if (const auto draft = v.draftAt(path); draft && ::access(draft->file.c_str(), F_OK) == 0) {
      fileAttributes(*status, draft->file);
      return 0;
    }
    if (trash::attributes(v.domain(), placeOf(path), *status)) return 0;
    if (std::string_view(path) == "/") {
      folderAttributes(*status);
      return 0;
    }
    itemAttributes(v.domain(), requireItem(v.domain(), path), *status);
    return 0;
  });
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  return answer([&] {
    DomainHost& domain = view().domain();
    std::vector<std::string> names;
    if (auto trashNames = trash::folderNames(domain, placeOf(path))) {
      names = std::move(*trashNames);
    } else {
      const fp::ItemIdentifier folder = requireIdentifier(domain, path);
      if (const auto item = domain.replica().item(folder); item && !item->properties.isFolder) throw POSIXError(ENOTDIR);
      for (const ReplicaItem& child : domain.list(folder, {})) names.push_back(child.localName);
      if (folder == fp::ItemIdentifier::rootContainer()) names.push_back(trash::folderName());
    }
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const std::string& name : names) fill(buffer, name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
    return 0;
  });
}

// One open file: a descriptor of the replica's file (reading), of a draft,
// or of a trash record (read and written directly).
using Handle = DomainView::OpenFile;

std::filesystem::path newDraftFile(DomainHost& domain) {
  return domain.replica().temporaryDirectory() / ("draft-" + Uuid::random().wire());
}

int openDescriptor(const std::filesystem::path& file, int flags) {
  const int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw POSIXError(errno, file.string());
  return fd;
}

void keep(fuse_file_info* info, Handle handle) { info->fh = view().keepOpenFile(std::move(handle)); }
Handle& handleOf(fuse_file_info* info) { return *reinterpret_cast<Handle*>(info->fh); }

bool isUnsentNewFile(DomainView::Draft& draft) {
  std::lock_guard lock(draft.mutex);
  return !draft.row;
}

// The draft of `path` made from the item's contents (empty when truncated).
std::shared_ptr<DomainView::Draft> newDraftOf(DomainView& v, const std::string& path, bool truncate) {
  const ReplicaItem item = requireItem(v.domain(), path);
  if (item.properties.isFolder) throw POSIXError(EISDIR);
  auto made = std::make_shared<DomainView::Draft>();
  made->file = newDraftFile(v.domain());
  made->row = item.row;
  if (truncate) {
    ::close(openDescriptor(made->file, O_CREAT | O_WRONLY | O_EXCL));
  } else {
    std::filesystem::copy_file(v.domain().fetch(item.properties.identifier, nullptr, {}), made->file);
  }
  return made;
}

// Opens the draft of `path`, the one already open there or a new one.
int openForWriting(DomainView& v, const std::string& path, fuse_file_info* info) {
  const bool truncate = (info->flags & O_TRUNC) != 0;
  std::shared_ptr<DomainView::Draft> draft = v.acquireDraft(path);
  if (!draft) draft = v.openDraft(path, newDraftOf(v, path, truncate));
  int fd = -1;
  try {
    fd = openDescriptor(draft->file, O_RDWR | (truncate ? O_TRUNC : 0));
  } catch (...) {
    v.closeDraft(draft);
    throw;
  }
  if (truncate) draft->changed = true;
  keep(info, {fd, path, draft});
  return 0;
}

int open(const char* path, fuse_file_info* info) {
  return answer([&] {
    DomainView& v = view();
    if (const auto record = trash::openRecord(v.domain(), placeOf(path), info->flags, false)) {
      keep(info, {*record, path, nullptr, true});
      return 0;
    }
    if ((info->flags & O_ACCMODE) != O_RDONLY || v.draftAt(path)) return openForWriting(v, path, info);
    const ReplicaItem item = requireItem(v.domain(), path);
    if (item.properties.isFolder) throw POSIXError(EISDIR);
    const bool downloaded = item.content == ContentState::materialized;
    const std::filesystem::path file = v.domain().fetch(item.properties.identifier, nullptr, {});
    const auto served = v.domain().replica().item(item.properties.identifier);
    info->keep_cache = served && v.keepsCache(*served, downloaded) ? 1 : 0;
    keep(info, {openDescriptor(file, O_RDONLY), path, nullptr});
    return 0;
  });
}

int create(const char* path, mode_t, fuse_file_info* info) {
  return answer([&] {
    DomainView& v = view();
    if (const auto record = trash::openRecord(v.domain(), placeOf(path), info->flags, true)) {
      keep(info, {*record, path, nullptr, true});
      return 0;
    }
    if (identifierAt(v.domain(), path) || v.draftAt(path)) throw POSIXError(EEXIST);
    auto [parent, name] = parentAndName(v.domain(), path);
    auto draft = std::make_shared<DomainView::Draft>();
    draft->file = newDraftFile(v.domain());
    draft->parent = parent;
    draft->name = name;
    ::close(openDescriptor(draft->file, O_CREAT | O_RDWR | O_EXCL));
    draft = v.openDraft(path, draft);
    int fd = -1;
    try {
      fd = openDescriptor(draft->file, O_RDWR);
    } catch (...) {
      v.closeDraft(draft);
      throw;
    }
    keep(info, {fd, path, draft});
    return 0;
  });
}

int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  const ssize_t count = ::pread(handleOf(info).fd, buffer, size, offset);
  return count < 0 ? -errno : static_cast<int>(count);
}

int write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  Handle& handle = handleOf(info);
  if (!handle.draft && !handle.record) return -EBADF;
  const ssize_t count = ::pwrite(handle.fd, buffer, size, offset);
  if (count < 0) return -errno;
  if (handle.draft) handle.draft->changed = true;
  return static_cast<int>(count);
}

int truncate(const char* path, off_t size, fuse_file_info* info) {
  return answer([&] {
    if (info != nullptr && handleOf(info).record) return ::ftruncate(handleOf(info).fd, size) == 0 ? 0 : -errno;
    if (trash::truncateRecord(view().domain(), placeOf(path), size)) return 0;
    if (info != nullptr && handleOf(info).draft) {
      if (::ftruncate(handleOf(info).fd, size) != 0) throw POSIXError(errno);
      handleOf(info).draft->changed = true;
      return 0;
    }
    // Truncating a closed file: open it, truncate, close (which sends it).
    fuse_file_info opened{};
    opened.flags = O_RDWR | (size == 0 ? O_TRUNC : 0);
    DomainView& v = view();
    openForWriting(v, path, &opened);
    const std::unique_ptr<Handle> handle = v.takeOpenFile(opened.fh);
    const int result = ::ftruncate(handle->fd, size) == 0 ? 0 : -errno;
    handle->draft->changed = true;
    ::close(handle->fd);
    v.closeDraft(handle->draft);
    return result;
  });
}

int flush(const char*, fuse_file_info* info) {
  if (const auto& draft = handleOf(info).draft) view().flushDraft(*draft);
  return 0;
}

int opendir(const char*, fuse_file_info*) {
  view().directoryOpened();
  return 0;
}

int releasedir(const char*, fuse_file_info*) {
  view().directoryReleased();
  return 0;
}

int release(const char*, fuse_file_info* info) {
  const std::unique_ptr<Handle> handle = view().takeOpenFile(info->fh);
  if (!handle) return 0;  // closed already by an unmount
  ::close(handle->fd);
  if (handle->draft) view().closeDraft(handle->draft);
  return 0;
}

int mkdir(const char* path, mode_t) {
  return answer([&] {
    DomainView& v = view();
    trash::makeFolder(placeOf(path));
    if (identifierAt(v.domain(), path)) throw POSIXError(EEXIST);
    auto [parent, name] = parentAndName(v.domain(), path);
    v.domain().createFolder(parent, name, {});
    return 0;
  });
}

int unlink(const char* path) {
  return answer([&] {
    DomainView& v = view();
    const Place place = placeOf(path);
    if (trash::removeRecord(v.domain(), place)) return 0;
    const ReplicaItem item = requireItem(v.domain(), path);
    if (item.properties.isFolder) throw POSIXError(EISDIR);
    v.domain().remove(item.properties.identifier, {});
    trash::removed(v.domain(), item, place);
    return 0;
  });
}

int rmdir(const char* path) {
  return answer([&] {
    DomainView& v = view();
    const Place place = placeOf(path);
    if (place.isTrashTop()) throw POSIXError(EACCES);  // the trash's own folders stay
    const ReplicaItem item = requireItem(v.domain(), path);
    if (!item.properties.isFolder) throw POSIXError(ENOTDIR);
    if (!v.domain().list(item.properties.identifier, {}).empty()) throw POSIXError(ENOTEMPTY);
    v.domain().remove(item.properties.identifier, {});
    trash::removed(v.domain(), item, place);
    return 0;
  });
}

int rename(const char* from, const char* to, unsigned int flags) {
  return answer([&] {
    if ((flags & RENAME_EXCHANGE) != 0) throw POSIXError(EINVAL);
    DomainView& v = view();
    DomainHost& domain = v.domain();
    const Place source = placeOf(from);
    const Place target = placeOf(to);
    if (trash::renameWithin(domain, source, target)) return 0;
    auto [parent, name] = parentAndName(domain, to);
    if (const auto draft = v.draftAt(from); draft && isUnsentNewFile(*draft)) {
      v.renameDraft(from, to, parent, name);
      return 0;
    }
    const ReplicaItem item = requireItem(domain, from);
    if (const auto existing = identifierAt(domain, to)) {
      if ((flags & RENAME_NOREPLACE) != 0) throw POSIXError(EEXIST);
      if (*existing == item.properties.identifier) return 0;
      const auto replaced = domain.replica().item(*existing);
      if (replaced && replaced->properties.isFolder && !domain.list(*existing, {}).empty()) throw POSIXError(ENOTEMPTY);
      domain.remove(*existing, {});
    }
    const bool moved = parent != item.properties.parent;
    const bool renamed = name != item.localName && !trash::keepsServiceName(target);
    domain.move(item.properties.identifier, moved ? std::optional(parent) : std::nullopt,
                renamed ? std::optional(name) : std::nullopt, {});
    trash::moved(domain, item, source, target, name);
    v.renameDraft(from, to, parent, name);
    return 0;
  });
}

// Times and modes are the service's to keep: accepted and not stored, so that
// copying into the view with cp -p or a file manager succeeds.
int utimens(const char* path, const struct timespec*, fuse_file_info*) {
  return answer([&] {
    struct stat ignored {};
    if (trash::attributes(view().domain(), placeOf(path), ignored)) return 0;
    if (!view().draftAt(path)) requireIdentifier(view().domain(), path);
    return 0;
  });
}
int chmod(const char* path, mode_t, fuse_file_info* info) { return utimens(path, nullptr, info); }
int chown(const char* path, uid_t, gid_t, fuse_file_info* info) { return utimens(path, nullptr, info); }

int statfs(const char*, struct statvfs* status) {
  std::memset(status, 0, sizeof *status);
  status->f_bsize = 4096;
  status->f_frsize = 4096;
  status->f_blocks = status->f_bfree = status->f_bavail = 1ULL << 30;
  status->f_files = status->f_ffree = 1ULL << 30;
  status->f_namemax = 255;
  return 0;
}

void* init(fuse_conn_info* connection, fuse_config* config) {
  config->use_ino = 0;
  config->nullpath_ok = 0;
  // The service changes files under the kernel's feet: sizes are asked for
  // afresh every time, so that a file edited elsewhere reads whole.
  config->attr_timeout = 0;
  // Cached pages are dropped at open when the contents changed (keep_cache),
  // not on every read: that would ask for the attributes once per read.
  connection->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  return fuse_get_context()->private_data;
}

fuse_operations makeOperations() {
  fuse_operations operations{};
  operations.init = init;
  operations.getattr = getattr;
  operations.readdir = readdir;
  operations.open = open;
  operations.create = create;
  operations.read = read;
  operations.write = write;
  operations.truncate = truncate;
  operations.flush = flush;
  operations.release = release;
  operations.opendir = opendir;
  operations.releasedir = releasedir;
  operations.mkdir = mkdir;
  operations.unlink = unlink;
  operations.rmdir = rmdir;
  operations.rename = rename;
  operations.utimens = utimens;
  operations.chmod = chmod;
  operations.chown = chown;
  operations.statfs = statfs;
  return operations;
}

}  // namespace

const fuse_operations& viewOperations() {
  static const fuse_operations operations = makeOperations();
  return operations;
}

}  // namespace vantrel::host
