// The operations behind a domain's mount. Paths are below the mount ("/" is
// the domain's root); names are the replica's local names. The trash
// container is the mount's freedesktop trash (see view_trash.h).
#include "host/fuse/view_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stop_token>
#include <string_view>

#include "host/fuse/domain_view.h"
#include "host/fuse/save_patterns.h"
#include "host/fuse/view_trash.h"
#include "host/replica/local_name.h"
#include "platform/base/error.h"
#include "platform/base/file_descriptor.h"
#include "platform/base/uuid.h"
#include "platform/database/database_error.h"
#include "platform/fileprovider/error.h"
#include "platform/fileprovider/item.h"
#include "platform/log/logger.h"

namespace vantrel::host {
int errnoOf(const std::exception_ptr& error) {
  const ErrorView seen = describeError(error);
  if (seen.domain == kPOSIXErrorDomain) return seen.code != 0 ? static_cast<int>(seen.code) : EIO;
  if (seen.domain == kCocoaErrorDomain) {
    if (seen.code == CocoaError::fileNoSuchFile || seen.code == CocoaError::fileReadNoSuchFile) return ENOENT;
    if (seen.code == CocoaError::fileWriteNoPermission) return EACCES;
    if (seen.code == CocoaError::fileWriteOutOfSpace) return ENOSPC;
    return EIO;
  }
  if (seen.domain == database::kDatabaseErrorDomain) return database::meansNoSpace(seen.code) ? ENOSPC : EIO;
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

namespace {

// Runs an operation; an exception becomes its negative errno.
template <class Operation>
int answer(Operation operation) {
  try {
    return operation();
  } catch (...) {
    return -errnoOf(std::current_exception());
  }
}

const log::Logger& logger() {
  static const log::Logger* instance = new log::Logger("com.vantrel.host", "view");
  return *instance;
}

// Runs an operation (`what`: its name) that records a change of items it
// finds by path, looking again while identifiers it found are replaced; an
// exception becomes its negative errno. One that still fails after looking
// again is logged: it met the service's answers in the middle of its work,
// which programs only see as the error.
template <class Operation>
int recordAnswer(const char* what, Operation operation) {
  int looks = 0;
  const int result = answer([&] {
    return lookingAgainWhileReplaced([&] {
      ++looks;
      return operation();
    });
  });
  if (result < 0 && looks > 1) {
    logger().notice("A %{public}s failed with %{public}s after looking again %{public}s times while identifiers were "
                    "replaced",
                    {what, std::strerror(-result), std::to_string(looks - 1)});
  }
  return result;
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

// The children of `folder`. A folder made here and not on the service yet
// has nothing there to list (and the service may be unreachable): its
// children are the ones the replica holds.
// `stop` gives up a first listing (CancellationError).
std::vector<ReplicaItem> childrenOf(DomainHost& domain, const fp::ItemIdentifier& folder, std::stop_token stop = {}) {
  if (const auto item = domain.replica().item(folder); item && item->pending == PendingChange::create) {
    return domain.replica().children(folder);
  }
  return domain.list(folder, stop);
}

bool isValidUtf8(const std::string& name) {
  utf8proc_uint8_t* mapped = nullptr;
  const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                                   static_cast<utf8proc_ssize_t>(name.size()), &mapped, UTF8PROC_STABLE);
  std::free(mapped);
  return length >= 0;
}

// The child of `folder` named `name`: the same bytes, else the same name in
// another Unicode normal form (a program may write either). A folder listed
// once (or made here) has all its children in the replica, so a name missing
// there is missing: one indexed lookup, never a walk of the folder. A folder
// never listed is listed first.
std::optional<ReplicaItem> childIn(DomainHost& domain, const fp::ItemIdentifier& folder, const std::string& name,
                                   std::stop_token stop = {}) {
  if (!domain.replica().container(folder).listed) childrenOf(domain, folder, stop);
  return domain.replica().itemAt({name}, folder);
}

// The container whose items a place shows: the trash container for the
// trash's "files", the root container for the rest of the domain; none for
// the trash's own folders.
std::optional<fp::ItemIdentifier> containerOf(const Place& place) {
  if (place.area == Place::trashFiles) return fp::ItemIdentifier::trashContainer();
  if (place.area == Place::domain) return fp::ItemIdentifier::rootContainer();
  return std::nullopt;
}

// The item at `path`: the root container for "/", the trash container for
// the trash's "files", else an attached item; none in the trash's own folders.
// Folders on the way that were never listed are enumerated first.
std::optional<fp::ItemIdentifier> identifierAt(DomainHost& domain, const std::string& path, std::stop_token stop = {}) {
  const Place place = placeOf(path);
  const std::optional<fp::ItemIdentifier> container = containerOf(place);
  if (!container) return std::nullopt;
  const fp::ItemIdentifier& top = *container;
  const std::vector<std::string> parts = componentsOf(place.rest);
  if (auto found = domain.replica().resolve(parts, top)) return found;
  fp::ItemIdentifier current = top;
  for (const std::string& part : parts) {
    auto child = childIn(domain, current, part, stop);
    if (!child) return std::nullopt;
    current = child->properties.identifier;
  }
  return current;
}

fp::ItemIdentifier requireIdentifier(DomainHost& domain, const std::string& path, std::stop_token stop = {}) {
  auto found = identifierAt(domain, path, stop);
  if (!found) throw POSIXError(ENOENT);
  return *found;
}

// The item at `path` (no container): read at once when the replica has it,
// else once the folders on the way are listed.
ReplicaItem requireItem(DomainHost& domain, const std::string& path, std::stop_token stop = {}) {
  const Place place = placeOf(path);
  if (const std::optional<fp::ItemIdentifier> top = containerOf(place)) {
    if (auto item = domain.replica().itemAt(componentsOf(place.rest), *top)) return std::move(*item);
  }
  auto item = domain.replica().item(requireIdentifier(domain, path, stop));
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

// A name a new item at `path` may take: valid UTF-8 (nothing is accepted
// that the service cannot be sent), within a component's length, and not
// the twin in another normal form of a name the folder holds (the service
// takes the two for one). Returns the parent and the name.
std::pair<fp::ItemIdentifier, std::string> newItemPlace(DomainHost& domain, const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  if (!isValidUtf8(name)) throw POSIXError(EILSEQ);
  if (name.size() > kMaxComponentBytes) throw POSIXError(ENAMETOOLONG);
  auto place = parentAndName(domain, path);
  if (const auto same = childIn(domain, place.first, name); same && same->localName != name) throw POSIXError(EEXIST);
  return place;
}

// EACCES unless `item` allows `needed`: what the service would refuse (a
// reader's workspace, a workspace's own folder) is refused at once, not
// accepted here and set aside once the service says no.
void requireAllowed(const ReplicaItem& item, fp::Capabilities needed) {
  if (!item.properties.allows(needed)) throw POSIXError(EACCES);
}

// EACCES unless the folder `parent` takes new items (the account's own
// folder holds only its workspaces).
void requireAddingTo(const ViewRequest& request, const fp::ItemIdentifier& parent) {
  DomainView& v = request.view;
  if (parent == fp::ItemIdentifier::trashContainer()) return;
  if (parent == fp::ItemIdentifier::rootContainer()) {
    const std::optional<fp::Capabilities> root = v.rootCapabilities(request.interrupted);
    if (root && !root->contains(fp::Capabilities::allowsAddingSubItems)) throw POSIXError(EACCES);
    return;
  }
  if (const std::optional<ReplicaItem> folder = v.domain().replica().item(parent)) {
    requireAllowed(*folder, fp::Capabilities::allowsAddingSubItems);
  }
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

std::int64_t nanosecondsOf(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t nowInNanoseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanosecondsOf(now);
}

struct timespec timespecOf(std::int64_t nanoseconds) {
  return {static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
}

// The permissions shown where a program gave none.
constexpr mode_t kFolderPermissions = 0755;
constexpr mode_t kFilePermissions = 0644;

// Shows the permission bits a program gave (none: the defaults stay).
void showPermissions(struct stat& status, std::optional<mode_t> given) {
  if (given) status.st_mode = (status.st_mode & S_IFMT) | (*given & 0777);
}

void folderAttributes(struct stat& status) {
  status.st_mode = S_IFDIR | kFolderPermissions;
  status.st_nlink = 2;
  status.st_mtim = status.st_ctim = status.st_atim = startTime();
}

void fileAttributes(struct stat& status, const std::filesystem::path& file) {
  struct stat stored {};
  if (::stat(file.c_str(), &stored) != 0) throw POSIXError(errno);
  status.st_mode = S_IFREG | kFilePermissions;
  status.st_nlink = 1;
  status.st_size = stored.st_size;
  status.st_blocks = stored.st_blocks;
  status.st_mtim = stored.st_mtim;
}

// `known`: what the local attributes hold for it, read already (with the
// time it was first seen noted before).
void itemAttributes(DomainView& v, const ReplicaItem& item, struct stat& status,
                    const LocalAttributes::Shown* known = nullptr) {
  status.st_ino = static_cast<ino_t>(item.row);  // rows are never given twice
  if (item.properties.isFolder) {
    // A folder's time is the one a program set (rsync -a, cp -p, tar), if any.
    folderAttributes(status);
    const LocalAttributes::Shown shown = known != nullptr ? *known : v.attributes().shown(item);
    if (shown.modificationTime) status.st_mtim = timespecOf(*shown.modificationTime);
    showPermissions(status, shown.permissions);
    if (!item.properties.allows(fp::Capabilities::allowsAddingSubItems)) status.st_mode &= ~0222;
    return;
  }
  if (item.content != ContentState::dataless) {
    fileAttributes(status, v.domain().replica().contentPath(item));
  } else {
    status.st_mode = S_IFREG | kFilePermissions;
    status.st_nlink = 1;
    status.st_size = item.properties.size.value_or(0);
    status.st_blocks = 0;  // nothing downloaded
    status.st_mtim = status.st_ctim = status.st_atim = startTime();
  }
  // What the service keeps no field for.
  LocalAttributes::Shown shown = known != nullptr ? *known : v.attributes().shown(item);
  if (known == nullptr && !shown.modificationTime && item.content != ContentState::dirty && item.properties.version) {
    v.attributes().noteSeen({item}, nowInNanoseconds());
    shown = v.attributes().shown(item);
  }
  if (shown.modificationTime) status.st_mtim = timespecOf(*shown.modificationTime);
  showPermissions(status, shown.permissions);
  if (!item.properties.allows(fp::Capabilities::allowsWriting)) status.st_mode &= ~0222;
}

// The attributes of an open file, from its descriptor: what it holds now,
// also once it was unlinked.
void openFileAttributes(struct stat& status, const DomainView::OpenFile& file) {
  struct stat stored {};
  if (::fstat(file.fd, &stored) != 0) throw POSIXError(errno);
  status.st_mode = S_IFREG | (file.record ? 0600 : kFilePermissions);
  status.st_nlink = 1;
  status.st_size = stored.st_size;
  status.st_blocks = stored.st_blocks;
  status.st_mtim = stored.st_mtim;
}

using Handle = DomainView::OpenFile;
Handle& handleOf(fuse_file_info* info) { return *reinterpret_cast<Handle*>(info->fh); }

// The kernel's stamps (see KernelCache): an item is its row (it keeps it
// when its identifier changes), shown by its kind, size, contents and versions.
std::string stampOf(const ReplicaItem& item) {
  std::string stamp = std::to_string(item.row) + (item.properties.isFolder ? "|d" : "|f");
  for (const std::int64_t number : {item.properties.size.value_or(-1), static_cast<std::int64_t>(item.content),
                                    item.changeSerial}) {
    stamp += '|' + std::to_string(number);
  }
  if (item.properties.version) {
    stamp += '|';
    stamp += textOf(item.properties.version->content);
    stamp += '|';
    stamp += textOf(item.properties.version->metadata);
  }
  return stamp;
}

// The trash's own folders and records are known by their attributes only.
std::string stampOf(const struct stat& status) {
  return std::string(S_ISDIR(status.st_mode) ? "trash|d|" : "trash|f|") + std::to_string(status.st_mode) + '|' +
         std::to_string(status.st_size) + '|' + std::to_string(nanosecondsOf(status.st_mtim));
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string pathIn(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Notes what the kernel is told about `path` (empty: that it is not there).
void noteShown(DomainView& v, const std::string& path, std::string stamp, std::uint64_t generation) {
  if (path == "/") return;
  v.kernelCache().note(folderOf(path), nameOf(path), std::move(stamp), generation);
}

// The draft's row, read under its lock (a commit sets it).
std::optional<std::int64_t> rowOf(DomainView::Draft& draft) {
  std::lock_guard lock(draft.mutex);
  return draft.row;
}

// The permissions a draft shows: given since it was opened, else those kept
// for the item of `row`, the one it replaces or became (none: the defaults).
std::optional<mode_t> permissionsOf(DomainView& v, const DomainView::Draft& draft, std::optional<std::int64_t> row) {
  if (const int given = draft.permissions; given >= 0) return static_cast<mode_t>(given);
  if (!row) return std::nullopt;
  const std::optional<ReplicaItem> item = v.domain().replica().itemAtRow(*row);
  return item ? v.attributes().shown(*item).permissions : std::nullopt;
}

// Notes that the kernel was answered `path` from the draft of the item at
// `row`: as that item shown otherwise, so that a change of the item (after
// the draft closes) expires what the kernel holds now. A draft without a row
// needs no note: the kernel keeps no missing name (a lookup's ENOENT is no
// entry with a timeout), so it looked the name up before the create, which
// noted it missing; the draft's first commit touches that name, and its pass
// expires what the kernel holds.
void noteDraftShown(DomainView& v, const std::string& path, std::int64_t row, std::uint64_t generation) {
  noteShown(v, path, std::to_string(row) + "|draft", generation);
}

// Notes the item now at `path`, once an operation put it there.
void noteItemAt(DomainView& v, const std::string& path) {
  const std::uint64_t generation = v.kernelCache().generation();
  const Place place = placeOf(path);
  const std::optional<fp::ItemIdentifier> top = containerOf(place);
  if (!top) return;
  if (const auto item = v.domain().replica().itemAt(componentsOf(place.rest), *top)) {
    noteShown(v, path, stampOf(*item), generation);
  }
}

// The item's contents, fetched first when they are not here. An interrupt
// of the kernel's request cancels the fetch: the call then fails with EINTR.
std::filesystem::path contentsOf(DomainHost& domain, const ReplicaItem& item, std::stop_token interrupted) {
  if (item.content != ContentState::dataless && !item.fetchWanted) {
    return domain.fetch(item.properties.identifier, nullptr, {});
  }
  try {
    const KernelCache::ServingMount serving;
    return domain.fetch(item.properties.identifier, nullptr, interrupted);
  } catch (...) {
    if (interrupted.stop_requested()) throw POSIXError(EINTR);
    throw;
  }
}

// Runs `read`, which may list folders never listed and gives up when the
// request is interrupted (or the view unmounts): a read given up fails with EINTR.
template <class Read>
auto listingOrInterrupted(const ViewRequest& request, Read read) {
  try {
    return read();
  } catch (...) {
    if (request.interrupted.stop_requested()) throw POSIXError(EINTR);
    throw;
  }
}

int getattr(const ViewRequest& request, const char* path, struct stat* status, fuse_file_info* info) {
  return answer([&] {
    std::memset(status, 0, sizeof *status);
    // The size programs give their reads and writes (cp, cat): one transfer each.
    status->st_blksize = kPreferredTransferBytes;
    status->st_uid = ownUid();
    status->st_gid = ownGid();
    DomainView& v = request.view;
    if (info != nullptr && info->fh != 0 && (path == nullptr || handleOf(info).draft || handleOf(info).record)) {
      const Handle& handle = handleOf(info);
      const std::uint64_t generation = v.kernelCache().generation();
      const std::optional<std::int64_t> row = handle.draft ? rowOf(*handle.draft) : std::nullopt;
      if (path != nullptr && row) noteDraftShown(v, path, *row, generation);
      openFileAttributes(*status, handle);
      if (handle.draft) {
        showPermissions(*status, permissionsOf(v, *handle.draft, row));
      }
      return 0;
    }
    if (path == nullptr) throw POSIXError(ENOENT);
    // Read after the generation: a change in between brings one more pass.
    const std::uint64_t generation = v.kernelCache().generation();
    // A draft closed meanwhile is gone with its file: the item answers then.
    if (const auto draft = v.draftAt(path); draft && ::access(draft->file.c_str(), F_OK) == 0) {
      fileAttributes(*status, draft->file);
      const std::optional<std::int64_t> row = rowOf(*draft);
      if (row) {
        status->st_ino = static_cast<ino_t>(*row);
        noteDraftShown(v, path, *row, generation);
      }
      showPermissions(*status, permissionsOf(v, *draft, row));
      return 0;
    }
    if (std::string_view(path) == "/") {
      folderAttributes(*status);
      const std::optional<fp::Capabilities> root = v.knownRootCapabilities();
      if (root && !root->contains(fp::Capabilities::allowsAddingSubItems)) status->st_mode &= ~0222;
      return 0;
    }
    if (trash::attributes(v.domain(), placeOf(path), *status)) {
      noteShown(v, path, stampOf(*status), generation);
      return 0;
    }
    std::optional<ReplicaItem> item;
    try {
      item = listingOrInterrupted(request, [&] { return requireItem(v.domain(), path, request.interrupted); });
    } catch (const POSIXError& error) {
      if (error.code() == ENOENT) noteShown(v, path, {}, generation);
      throw;
    }
    itemAttributes(v, *item, *status);
    noteShown(v, path, stampOf(*item), generation);
    return 0;
  });
}

// Fills the kernel's buffer for one listing, and notes what each entry
// shows so that the kernel's copy of the listing is kept (see KernelCache).
class ListingFiller {
 public:
  ListingFiller(DomainView& view, const char* path, void* buffer, fuse_fill_dir_t fill)
      : view_(view), path_(path), buffer_(buffer), fill_(fill), generation_(view.kernelCache().generation()) {
    fill_(buffer_, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill_(buffer_, "..", nullptr, 0, fuse_fill_dir_flags{});
  }

  // An entry with its attributes, which the kernel keeps (readdirplus).
  void withAttributes(const std::string& name, const std::string& stamp, struct stat& status) {
    status.st_uid = ownUid();
    status.st_gid = ownGid();
    fill_(buffer_, name.c_str(), &status, 0, FUSE_FILL_DIR_PLUS);
    noteShown(view_, pathIn(path_, name), stamp, generation_);
    listed_.emplace(name, KernelCache::listingStampOf(stamp));
  }

  // An entry by name only: the kernel asks for its attributes.
  void nameOnly(const std::string& name, const std::string& stamp) {
    fill_(buffer_, name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
    listed_.emplace(name, KernelCache::listingStampOf(stamp));
  }

  // An entry whose listing is not kept from one open to the next.
  void unnoted(const std::string& name) { fill_(buffer_, name.c_str(), nullptr, 0, fuse_fill_dir_flags{}); }

  // The listing is whole: the kernel may keep it.
  void noteListing() {
    if (const std::optional<std::uint64_t> node = view_.nodes().nodeAt(path_)) {
      view_.kernelCache().listed(*node, std::move(listed_), generation_);
    }
  }

 private:
  DomainView& view_;
  const char* path_;
  void* buffer_;
  fuse_fill_dir_t fill_;
  const std::uint64_t generation_;
  std::map<std::string, std::string> listed_;  // what each entry shows, for the kernel's listing
};

// A folder of the trash. Not kept from one open to the next (no listing
// noted): records missing for trashed items appear only when it is listed.
void listTrashFolder(DomainHost& domain, const char* path, const std::vector<std::string>& names, bool plus,
                     ListingFiller& filler) {
  for (const std::string& name : names) {
    struct stat status {};
    if (plus && trash::attributes(domain, placeOf(pathIn(path, name)), status, false)) {
      filler.withAttributes(name, stampOf(status), status);
    } else {
      filler.unnoted(name);
    }
  }
}

void listChildren(DomainView& v, const std::vector<ReplicaItem>& children, bool plus, ListingFiller& filler) {
  v.attributes().noteSeen(children, nowInNanoseconds());
  if (!plus) {
    for (const ReplicaItem& child : children) filler.nameOnly(child.localName, stampOf(child));
    return;
  }
  const std::vector<LocalAttributes::Shown> shown = v.attributes().shown(children);
  for (std::size_t i = 0; i < children.size(); ++i) {
    struct stat status {};
    try {
      itemAttributes(v, children[i], status, &shown[i]);
    } catch (const POSIXError&) {
      // Its file went meanwhile (evicted): the kernel asks for it by itself.
      filler.nameOnly(children[i].localName, stampOf(children[i]));
      continue;
    }
    filler.withAttributes(children[i].localName, stampOf(children[i]), status);
  }
}

// The view's trash folder, listed at the root beside the workspace's items.
void listTrashAtRoot(DomainHost& domain, const char* path, bool plus, ListingFiller& filler) {
  struct stat status {};
  const bool found = trash::attributes(domain, placeOf(pathIn(path, trash::folderName())), status);
  if (plus && found) {
    filler.withAttributes(trash::folderName(), stampOf(status), status);
  } else {
    filler.nameOnly(trash::folderName(), found ? stampOf(status) : std::string());
  }
}

// A folder's listing. With readdirplus (the kernel asks for it on every
// listing) each name comes with its attributes, which the kernel keeps: an
// `ls -l` then asks nothing more per name. The kernel keeps the listing too
// (see KernelCache): what each entry shows is noted with it.
int readdir(const ViewRequest& request, const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags flags) {
  return answer([&] {
    DomainView& v = request.view;
    DomainHost& domain = v.domain();
    const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    ListingFiller filler(v, path, buffer, fill);
    if (const auto trashNames = trash::folderNames(domain, placeOf(path))) {
      listTrashFolder(domain, path, *trashNames, plus, filler);
      return 0;
    }
    const fp::ItemIdentifier folder =
        listingOrInterrupted(request, [&] { return requireIdentifier(domain, path, request.interrupted); });
    if (const auto item = domain.replica().item(folder); item && !item->properties.isFolder) throw POSIXError(ENOTDIR);
    const std::vector<ReplicaItem> children =
        listingOrInterrupted(request, [&] { return childrenOf(domain, folder, request.interrupted); });
    listChildren(v, children, plus, filler);
    // New files being written there are in the folder too; the kernel asks for their attributes.
    for (const std::string& name : v.newFilesIn(path)) {
      if (std::ranges::find(children, name, &ReplicaItem::localName) == children.end()) filler.nameOnly(name, {});
    }
    if (folder == fp::ItemIdentifier::rootContainer()) listTrashAtRoot(domain, path, plus, filler);
    filler.noteListing();
    return 0;
  });
}

// One open file: a descriptor of the replica's file (reading), of a draft,
// or of a trash record (read and written directly).
std::filesystem::path newDraftFile(DomainHost& domain) {
  return domain.replica().temporaryDirectory() / ("draft-" + Uuid::random().wire());
}

int openDescriptor(const std::filesystem::path& file, int flags) {
  const int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw POSIXError(errno, file.string());
  return fd;
}

void keep(DomainView& v, fuse_file_info* info, Handle handle) { info->fh = v.keepOpenFile(std::move(handle)); }

bool isUnsentNewFile(DomainView::Draft& draft) {
  std::lock_guard lock(draft.mutex);
  return !draft.row;
}

// The draft of `path` made from the item's contents (empty when truncated).
std::shared_ptr<DomainView::Draft> newDraftOf(const ViewRequest& request, const std::string& path, bool truncate) {
  DomainView& v = request.view;
  const ReplicaItem item = requireItem(v.domain(), path);
  if (item.properties.isFolder) throw POSIXError(EISDIR);
  requireAllowed(item, fp::Capabilities::allowsWriting);
  auto made = std::make_shared<DomainView::Draft>();
  made->file = newDraftFile(v.domain());
  made->row = item.row;
  if (truncate) {
    ::close(openDescriptor(made->file, O_CREAT | O_WRONLY | O_EXCL));
  } else {
    made->copiedAt = item.changeSerial;
    std::filesystem::copy_file(contentsOf(v.domain(), item, request.interrupted), made->file);
  }
  return made;
}

// Opens a descriptor of `draft`'s file with `flags` and keeps it as the
// handle of `info`. Under the draft's lock, so that a break of its shared
// inode (see DomainView::lockForChange) finds the handle kept, or is done
// before the open; a truncating open moves off a shared inode first.
void keepDraftOpen(DomainView& v, fuse_file_info* info, const std::string& path,
                   const std::shared_ptr<DomainView::Draft>& draft, int flags) {
  const bool truncate = (flags & O_TRUNC) != 0;
  const std::shared_lock opening = truncate ? v.lockForChange(*draft) : std::shared_lock(draft->writing);
  const int fd = openDescriptor(draft->file, flags);
  if (truncate) draft->changed = true;
  try {
    keep(v, info, {fd, path, draft});
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// Opens the draft of `path`, the one already open there or a new one.
int openForWriting(const ViewRequest& request, const std::string& path, fuse_file_info* info) {
  DomainView& v = request.view;
  const bool truncate = (info->flags & O_TRUNC) != 0;
  std::shared_ptr<DomainView::Draft> draft = v.acquireDraft(path);
  // A copy that a draft closed meanwhile made stale is made again: appends
  // of two programs that open, write and close one file in turn all stay.
  for (int attempt = 1; !draft; ++attempt) {
    if (attempt > 16) throw POSIXError(EAGAIN);
    draft = v.acquireDraft(path);
    if (!draft) draft = v.openDraft(path, newDraftOf(request, path, truncate));
  }
  try {
    // O_APPEND: writes go to the draft's end, whatever size the kernel holds.
    keepDraftOpen(v, info, path, draft, O_RDWR | (truncate ? O_TRUNC : 0) | (info->flags & O_APPEND));
  } catch (...) {
    v.closeDraft(draft);
    throw;
  }
  return 0;
}

int open(const ViewRequest& request, const char* path, fuse_file_info* info) {
  return answer([&] {
    DomainView& v = request.view;
    if (const auto record = trash::openRecord(v.domain(), placeOf(path), info->flags, false)) {
      keep(v, info, {*record, path, nullptr, true});
      return 0;
    }
    // The kernel opens the name it keeps; one the service removed since makes
    // it walk the path again (ESTALE), which finds it gone, and an open with
    // O_CREAT then creates it.
    if (!v.draftAt(path) && !identifierAt(v.domain(), path)) throw POSIXError(ESTALE);
    if ((info->flags & O_ACCMODE) != O_RDONLY || v.draftAt(path)) return openForWriting(request, path, info);
    const ReplicaItem item = requireItem(v.domain(), path);
    if (item.properties.isFolder) throw POSIXError(EISDIR);
    const bool downloaded = item.content == ContentState::materialized;
    const std::filesystem::path file = contentsOf(v.domain(), item, request.interrupted);
    const auto served = v.domain().replica().item(item.properties.identifier);
    info->keep_cache = served && v.keepsCache(*served, downloaded) ? 1 : 0;
    // Other contents: the size the kernel holds goes with its pages (a read
    // through a handle of the old contents may have cut it short).
    if (info->keep_cache == 0) v.kernelCache().attributesChanged(path);
    keep(v, info, {openDescriptor(file, O_RDONLY), path, nullptr});
    return 0;
  });
}

int create(const ViewRequest& request, const char* path, mode_t mode, fuse_file_info* info) {
  return recordAnswer("create", [&] {
    DomainView& v = request.view;
    if (const auto record = trash::openRecord(v.domain(), placeOf(path), info->flags, true)) {
      keep(v, info, {*record, path, nullptr, true});
      return 0;
    }
    if (identifierAt(v.domain(), path) || v.draftAt(path)) throw POSIXError(EEXIST);
    auto [parent, name] = newItemPlace(v.domain(), path);
    requireAddingTo(request, parent);
    const std::optional<std::int64_t> parentRow = v.parentRowOf(parent);
    auto draft = std::make_shared<DomainView::Draft>();
    draft->file = newDraftFile(v.domain());
    draft->parent = parent;
    draft->parentRow = parentRow;
    draft->name = name;
    // As the program asked, under its umask (the kernel applied it): kept with the file once recorded.
    if ((mode & 0777) != kFilePermissions) draft->permissions = static_cast<int>(mode & 0777);
    ::close(openDescriptor(draft->file, O_CREAT | O_RDWR | O_EXCL));
    draft = v.openDraft(path, draft);
    try {
      keepDraftOpen(v, info, path, draft, O_RDWR);
    } catch (...) {
      v.closeDraft(draft);
      throw;
    }
    v.savePatterns().created(path);
    return 0;
  });
}

int read(const ViewRequest&, const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  const ssize_t count = ::pread(handleOf(info).fd, buffer, size, offset);
  return count < 0 ? -errno : static_cast<int>(count);
}

// Written data is handed to the disk in windows of this size as they fill,
// without waiting: the sync a durable close makes then finds little left to
// write, instead of the whole file at once.
constexpr off_t kWriteBehindWindow = off_t{8} << 20;

// Starts the disk writes of the windows that writing [offset, end) filled.
// Only a start: a failed write-back is reported by the sync at the commit
// (the kernel keeps it for the descriptor), so its result is not needed here.
void writeBehind(int fd, off_t offset, off_t end) {
  const off_t first = offset / kWriteBehindWindow;
  const off_t filled = end / kWriteBehindWindow;
  if (filled == first) return;
  ::sync_file_range(fd, first * kWriteBehindWindow, (filled - first) * kWriteBehindWindow, SYNC_FILE_RANGE_WRITE);
}

// ENOSPC when making the draft open as `fd` reach `end` (where a write's
// data starts, or a truncate's new size) would leave a hole larger than the
// drafts' disk has free. A draft is copied whole when its change is
// recorded, and most disks write a hole out as zeros in a copy: a write far
// past the end (a program seeking to a terabyte) or a truncate that far would
// fill the disk at close, and every other program's writes on it with it.
// Refused at once instead, as a disk too small for the file would. Data
// written needs no such check (a full disk refuses it), so an append costs
// no look at the disk.
void requireRoomForHole(DomainView& v, int fd, off_t end) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw POSIXError(errno);
  if (end <= status.st_size) return;
  if (static_cast<std::uint64_t>(end - status.st_size) > v.freeBytesForDrafts()) throw POSIXError(ENOSPC);
}

// `data` goes from where the kernel left it (memory, or a pipe the request
// was spliced into) into the file without a copy through this process when
// it is a pipe.
int write_buf(const ViewRequest& request, const char*, fuse_bufvec* data, off_t offset, fuse_file_info* info) {
  Handle& handle = handleOf(info);
  if (!handle.draft && !handle.record) return -EBADF;
  const std::size_t size = fuse_buf_size(data);
  std::shared_lock<std::shared_mutex> changing;
  if (handle.draft) {
    if (const int refused = answer([&] {
          changing = request.view.lockForChange(*handle.draft);
          requireRoomForHole(request.view, handle.fd, offset);
          return 0;
        })) {
      return refused;
    }
    handle.draft->changed = true;
    handle.draft->modificationTime = 0;  // written now
  }
  fuse_bufvec into{};  // one buffer, as FUSE_BUFVEC_INIT makes it (a C compound literal)
  into.count = 1;
  into.buf[0].size = size;
  into.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  into.buf[0].fd = handle.fd;
  into.buf[0].pos = offset;
  // All of it or an error: a short count would read as a success to most
  // programs, while the disk is full. Both vectors advance by what each
  // call copied.
  std::size_t written = 0;
  while (written < size) {
    const ssize_t count = fuse_buf_copy(&into, data, fuse_buf_copy_flags{});
    if (count < 0) {
      if (count == -EINTR) continue;
      return static_cast<int>(count);
    }
    if (count == 0) return -ENOSPC;
    written += static_cast<std::size_t>(count);
  }
  if (handle.draft) writeBehind(handle.fd, offset, offset + static_cast<off_t>(written));
  return static_cast<int>(written);
}

int truncate(const ViewRequest& request, const char* path, off_t size, fuse_file_info* info) {
  return answer([&] {
    if (info != nullptr && handleOf(info).record) return ::ftruncate(handleOf(info).fd, size) == 0 ? 0 : -errno;
    if (info != nullptr && handleOf(info).draft) {
      DomainView::Draft& draft = *handleOf(info).draft;
      const std::shared_lock changing = request.view.lockForChange(draft);
      // By name: a stand-in's descriptor (see standInForFileOn) may have been
      // taken before the draft moved off an inode it shared.
      const FileDescriptor fd(openDescriptor(draft.file, O_WRONLY));
      requireRoomForHole(request.view, fd.get(), size);
      draft.changed = true;
      draft.modificationTime = 0;
      if (::ftruncate(fd.get(), size) != 0) throw POSIXError(errno);
      return 0;
    }
    if (path == nullptr) throw POSIXError(EBADF);
    if (trash::truncateRecord(request.view.domain(), placeOf(path), size)) return 0;
    // Truncating a closed file: open it, truncate, close (which records it).
    fuse_file_info opened{};
    opened.flags = O_RDWR | (size == 0 ? O_TRUNC : 0);
    DomainView& v = request.view;
    openForWriting(request, path, &opened);
    // Kept until committed: a write through another handle that moves the
    // draft off a shared inode meanwhile moves this descriptor too.
    Handle& kept = handleOf(&opened);
    int result = answer([&] {
      const std::shared_lock changing = v.lockForChange(*kept.draft);
      requireRoomForHole(v, kept.fd, size);
      kept.draft->changed = true;
      return ::ftruncate(kept.fd, size) == 0 ? 0 : -errno;
    });
    if (result == 0) result = -v.commitDraft(*kept.draft, kept.fd);
    const std::unique_ptr<Handle> handle = v.takeOpenFile(opened.fh);
    if (!handle) return result;  // closed already by an unmount
    ::close(handle->fd);
    v.closeDraft(handle->draft);
    return result;
  });
}

// close(): the draft is durable and its change recorded, or the error says why not.
int flush(const ViewRequest& request, const char*, fuse_file_info* info) {
  Handle& handle = handleOf(info);
  if (handle.draft) return -request.view.commitDraft(*handle.draft, handle.fd);
  return 0;
}

int fsync(const ViewRequest& request, const char*, int, fuse_file_info* info) {
  Handle& handle = handleOf(info);
  if (handle.draft) return -request.view.commitDraft(*handle.draft, handle.fd);
  if (handle.record) return ::fsync(handle.fd) == 0 ? 0 : -errno;
  return 0;  // read only: nothing of ours to sync
}

int opendir(const ViewRequest& request, const char*, fuse_file_info*) {
  request.view.directoryOpened();
  return 0;
}

int releasedir(const ViewRequest& request, const char*, fuse_file_info*) {
  request.view.directoryReleased();
  return 0;
}

int release(const ViewRequest& request, const char*, fuse_file_info* info) {
  DomainView& v = request.view;
  const std::unique_ptr<Handle> handle = v.takeOpenFile(info->fh);
  if (!handle) return 0;  // closed already by an unmount
  // Written after the last close (through a mapping): committed now.
  if (handle->draft && handle->draft->changed) v.commitDraft(*handle->draft, handle->fd);
  ::close(handle->fd);
  if (handle->draft) v.closeDraft(handle->draft);
  return 0;
}

int mkdir(const ViewRequest& request, const char* path, mode_t mode) {
  return recordAnswer("mkdir", [&] {
    DomainView& v = request.view;
    trash::makeFolder(placeOf(path));
    if (identifierAt(v.domain(), path) || v.draftAt(path)) throw POSIXError(EEXIST);
    auto [parent, name] = newItemPlace(v.domain(), path);
    requireAddingTo(request, parent);
    const ReplicaItem made = v.domain().recordFolder(parent, name);
    if ((mode & 0777) != kFolderPermissions) {
      // The folder is made: a mode that cannot be kept is not worth failing the call for.
      try {
        v.attributes().setPermissions(made.row, mode & 0777);
      } catch (const std::exception& error) {
        logger().error("The mode of a new folder cannot be kept: %{public}s", {error.what()});
      }
    }
    return 0;
  });
}

int unlink(const ViewRequest& request, const char* path) {
  // Kept across a run again after an identifier was replaced: the draft is
  // no longer at the path then, and a new file must still answer success.
  bool unlinkedDraft = false;
  return recordAnswer("unlink", [&] {
    DomainView& v = request.view;
    const Place place = placeOf(path);
    if (trash::removeRecord(v.domain(), place)) return 0;
    v.savePatterns().left(path);
    // A file still open stays usable through its handles, and is never sent.
    if (v.draftAt(path)) {
      v.unlinkDraft(path);
      unlinkedDraft = true;
    }
    const std::optional<fp::ItemIdentifier> identifier = identifierAt(v.domain(), path);
    if (!identifier) {
      if (unlinkedDraft) return 0;  // a new file not recorded yet
      throw POSIXError(ENOENT);
    }
    const std::optional<ReplicaItem> item = v.domain().replica().item(*identifier);
    if (!item) throw POSIXError(ENOENT);
    if (item->properties.isFolder) throw POSIXError(EISDIR);
    requireAllowed(*item, fp::Capabilities::allowsDeleting);
    // The end of a save that renamed the file away and wrote a new one in its place.
    if (completeSave(v, *item, path)) return 0;
    v.discardDraftsOf(item->row);  // before the item goes, as in replaceFile
    v.domain().recordRemoval(item->properties.identifier);
    trash::removed(v.domain(), *item, place);
    v.attributes().forget(item->row);
    return 0;
  });
}

// Whether the folder holds nothing, on the service too: a folder never
// listed is listed first, given up when the request is interrupted.
bool emptyFolder(const ViewRequest& request, const fp::ItemIdentifier& folder) {
  return listingOrInterrupted(request, [&] { return childrenOf(request.view.domain(), folder, request.interrupted); })
      .empty();
}

int rmdir(const ViewRequest& request, const char* path) {
  return recordAnswer("rmdir", [&] {
    DomainView& v = request.view;
    const Place place = placeOf(path);
    if (place.isTrashTop()) throw POSIXError(EACCES);  // the trash's own folders stay
    const ReplicaItem item = requireItem(v.domain(), path);
    if (!item.properties.isFolder) throw POSIXError(ENOTDIR);
    requireAllowed(item, fp::Capabilities::allowsDeleting);
    if (v.hasDraftsBelow(path) || !emptyFolder(request, item.properties.identifier)) throw POSIXError(ENOTEMPTY);
    v.domain().recordRemoval(item.properties.identifier);
    trash::removed(v.domain(), item, place);
    return 0;
  });
}

// The workspace a path of the domain lies in: its top folder when that is
// fixed in place (it cannot be moved itself, as the account's workspaces);
// none for a path outside any.
std::optional<fp::ItemIdentifier> workspaceOf(DomainHost& domain, const Place& place) {
  if (place.area != Place::domain) return std::nullopt;
  const std::vector<std::string> parts = componentsOf(place.rest);
  if (parts.size() < 2) return std::nullopt;
  const std::optional<ReplicaItem> top = domain.replica().itemAt({parts.front()});
  if (!top || !top->properties.isFolder || top->properties.allows(fp::Capabilities::allowsReparenting)) return std::nullopt;
  return top->properties.identifier;
}

// The steps of an operation that come after its first recorded change look
// again by themselves while identifiers are replaced: run again from the
// start, the operation would meet its own change (the item gone from its old
// name) and fail although it happened. Such a step reads what it works on
// again by row, which an item keeps when its creation's answer replaces its
// identifier.

// `item` as it was read, with the identifier its row holds now (unchanged
// when the row is gone).
ReplicaItem withIdentifierNow(DomainHost& domain, ReplicaItem item) {
  if (const std::optional<ReplicaItem> now = domain.replica().itemAtRow(item.row)) {
    item.properties.identifier = now->properties.identifier;
  }
  return item;
}

// Moves the drafts at `from` to `to`, into the folder that holds the item
// of `row` now (`parent`, read before, when the row is gone).
void followDrafts(DomainView& v, std::int64_t row, const fp::ItemIdentifier& parent, const std::string& from,
                  const std::string& to, const std::string& name, std::optional<std::int64_t> takenRow) {
  lookingAgainWhileReplaced([&] {
    const std::optional<ReplicaItem> now = v.domain().replica().itemAtRow(row);
    v.renameDraft(from, to, now ? now->properties.parent : parent, name, takenRow);
  });
}

// Renames an item over an existing file: the file keeps its identity and
// takes the moved item's contents; the moved item goes. Both are recorded
// before anything is sent, in that order, so the target is never missing.
void replaceFile(const ViewRequest& request, const ReplicaItem& moved, const ReplicaItem& target,
                 const std::string& from, const std::string& to, const fp::ItemIdentifier& parent,
                 const std::string& name) {
  DomainView& v = request.view;
  DomainHost& domain = v.domain();
  domain.recordContents(target.properties.identifier, contentsOf(domain, moved, request.interrupted));
  // Its kept drafts first: settled once the item is gone, they would read as lost and be kept aside.
  v.discardDraftsOf(moved.row);
  lookingAgainWhileReplaced([&] {
    if (const std::optional<ReplicaItem> now = domain.replica().itemAtRow(moved.row)) {
      domain.recordRemoval(now->properties.identifier);
    }
  });
  v.attributes().carry(moved.row, target.row);
  followDrafts(v, target.row, parent, from, to, name, target.row);
}

// EACCES for a rename of `item` the service would refuse: trashing it, moving
// it to another folder (which must take it), renaming it, or replacing
// `replaced` by it (the replaced file takes its contents, a replaced folder
// goes). A restore from the trash is a move: the name it takes back is a
// local one.
void requireMoveAllowed(const ViewRequest& request, const ReplicaItem& item, const std::optional<ReplicaItem>& replaced,
                        const Place& source, const Place& target, const fp::ItemIdentifier& parent, bool moved,
                        bool renamed) {
  if (replaced && replaced->properties.identifier == item.properties.identifier) return;
  if (target.area == Place::trashFiles) return requireAllowed(item, fp::Capabilities::allowsTrashing);
  if (source.area == Place::trashFiles) renamed = false;
  if (replaced && !replaced->properties.isFolder) {
    requireAllowed(*replaced, fp::Capabilities::allowsWriting);
    return requireAllowed(item, fp::Capabilities::allowsDeleting);
  }
  if (replaced) requireAllowed(*replaced, fp::Capabilities::allowsDeleting);
  if (moved) {
    requireAllowed(item, fp::Capabilities::allowsReparenting);
    requireAddingTo(request, parent);
  }
  if (renamed) requireAllowed(item, fp::Capabilities::allowsRenaming);
}

int rename(const ViewRequest& request, const char* from, const char* to, unsigned int flags) {
  return recordAnswer("rename", [&] {
    if ((flags & RENAME_EXCHANGE) != 0) throw POSIXError(EINVAL);
    DomainView& v = request.view;
    DomainHost& domain = v.domain();
    const Place source = placeOf(from);
    const Place target = placeOf(to);
    if (listingOrInterrupted(request, [&] { return trash::renameWithin(domain, source, target, request.interrupted); })) {
      return 0;
    }
    // Between workspaces the service moves nothing: programs copy and delete, as across file systems.
    // The trash container is the domain's own: an item trashed or restored keeps its identity.
    const bool throughTrash = source.area == Place::trashFiles || target.area == Place::trashFiles;
    if (!throughTrash && workspaceOf(domain, source) != workspaceOf(domain, target)) throw POSIXError(EXDEV);
    if (std::string_view(from) == std::string_view(to)) return 0;
    v.savePatterns().left(from);
    const std::optional<fp::ItemIdentifier> existing = identifierAt(domain, to);
    if (existing && (flags & RENAME_NOREPLACE) != 0) throw POSIXError(EEXIST);
    const std::optional<ReplicaItem> replaced = existing ? domain.replica().item(*existing) : std::nullopt;
    auto [parent, name] = existing ? parentAndName(domain, to) : newItemPlace(domain, to);
    if (const auto draft = v.draftAt(from); draft && isUnsentNewFile(*draft)) {
      if (replaced && replaced->properties.isFolder) throw POSIXError(EISDIR);
      if (replaced) requireAllowed(*replaced, fp::Capabilities::allowsWriting);  // it takes the new contents
      requireAddingTo(request, parent);
      v.renameDraft(from, to, parent, name, replaced ? std::optional(replaced->row) : std::nullopt);
      return 0;
    }
    const ReplicaItem item = requireItem(domain, from);
    const bool moved = parent != item.properties.parent;
    const bool renamed = name != item.localName && !trash::keepsServiceName(target);
    requireMoveAllowed(request, item, replaced, source, target, parent, moved, renamed);
    if (replaced) {
      if (replaced->properties.identifier == item.properties.identifier) return 0;
      if (replaced->properties.isFolder) {
        if (!item.properties.isFolder) throw POSIXError(EISDIR);
        if (v.hasDraftsBelow(to) || !emptyFolder(request, replaced->properties.identifier)) throw POSIXError(ENOTEMPTY);
        domain.recordRemoval(replaced->properties.identifier);
      } else {
        if (item.properties.isFolder) throw POSIXError(ENOTDIR);
        replaceFile(request, item, *replaced, from, to, parent, name);
        trash::removed(domain, item, source);  // it left its place: a record of it goes
        noteItemAt(v, to);
        return 0;
      }
    }
    const ReplicaItem after =
        domain.recordMove(item.properties.identifier, moved ? std::optional(parent) : std::nullopt,
                          renamed ? std::optional(name) : std::nullopt);
    lookingAgainWhileReplaced([&] { trash::moved(domain, withIdentifierNow(domain, item), source, target, name); });
    followDrafts(v, item.row, parent, from, to, name, std::nullopt);
    v.savePatterns().renamed(after, from, to);
    noteItemAt(v, to);  // the kernel moves its entry itself: a later change of the item must reach it there
    return 0;
  });
}

// Whether `path` (or the open file) names something of the view.
void requireExisting(DomainView& v, const char* path, fuse_file_info* info) {
  if (info != nullptr && info->fh != 0) return;
  if (path == nullptr) throw POSIXError(ENOENT);
  struct stat ignored {};
  if (trash::attributes(v.domain(), placeOf(path), ignored)) return;
  if (!v.draftAt(path)) requireIdentifier(v.domain(), path);
}

// The draft a call on `path` (or on the open file) reaches; null for none.
std::shared_ptr<DomainView::Draft> draftOf(DomainView& v, const char* path, fuse_file_info* info) {
  if (info != nullptr && info->fh != 0) return handleOf(info).draft;
  return path != nullptr ? v.draftAt(path) : nullptr;
}

// Runs `keep` on the item of a draft (once it has one), or of `path`; not
// for the trash's own files, nor for a file only read that lost its name
// (its item is gone). Folders keep theirs too.
template <class Keep>
void keepFor(DomainView& v, const std::shared_ptr<DomainView::Draft>& draft, const char* path, Keep keep) {
  if (draft) {
    if (const std::optional<std::int64_t> row = rowOf(*draft)) {
      if (const auto item = v.domain().replica().itemAtRow(*row)) keep(*item);
    }
    return;
  }
  if (path == nullptr) return;
  struct stat ignored {};
  if (trash::attributes(v.domain(), placeOf(path), ignored)) return;
  keep(requireItem(v.domain(), path));
}

// The modification time is kept locally, as the service has no field for
// it, so that rsync, make and backups see an unchanged file as unchanged.
// The access time is not kept.
int utimens(const ViewRequest& request, const char* path, const struct timespec times[2], fuse_file_info* info) {
  return answer([&] {
    requireExisting(request.view, path, info);
    if (times != nullptr && times[1].tv_nsec == UTIME_OMIT) return 0;
    struct timespec chosen {};
    if (times == nullptr || times[1].tv_nsec == UTIME_NOW) {
      ::clock_gettime(CLOCK_REALTIME, &chosen);
    } else {
      chosen = times[1];
    }
    const std::int64_t nanoseconds = nanosecondsOf(chosen);
    DomainView& v = request.view;
    const auto draft = draftOf(v, path, info);
    if (draft) {
      draft->modificationTime = nanoseconds;
      const struct timespec both[2] = {{0, UTIME_OMIT}, chosen};
      ::utimensat(AT_FDCWD, draft->file.c_str(), both, 0);  // shown while it is open
    }
    keepFor(v, draft, path, [&](const ReplicaItem& item) {
      v.attributes().setModificationTime(item, nanoseconds, item.pending != PendingChange::none);
    });
    return 0;
  });
}

// The permission bits are kept locally, as the service has no field for
// them: programs check them (ssh refuses a private key others may read) and
// run what is executable. Only the user who mounted the view reaches it, so
// they grant nobody else anything; set-user-ID, set-group-ID and sticky
// bits are not kept.
int chmod(const ViewRequest& request, const char* path, mode_t mode, fuse_file_info* info) {
  return answer([&] {
    requireExisting(request.view, path, info);
    DomainView& v = request.view;
    const mode_t permissions = mode & 0777;
    const auto draft = draftOf(v, path, info);
    if (draft) draft->permissions = static_cast<int>(permissions);
    keepFor(v, draft, path, [&](const ReplicaItem& item) { v.attributes().setPermissions(item.row, permissions); });
    return 0;
  });
}

// Everything in the view belongs to the user who mounted it.
int chown(const ViewRequest& request, const char* path, uid_t uid, gid_t gid, fuse_file_info* info) {
  return answer([&] {
    requireExisting(request.view, path, info);
    if ((uid != static_cast<uid_t>(-1) && uid != ownUid()) || (gid != static_cast<gid_t>(-1) && gid != ownGid())) {
      throw POSIXError(EPERM);
    }
    return 0;
  });
}

// The free space of the disk that holds the drafts: what can still be written.
int statfs(const ViewRequest& request, const char*, struct statvfs* status) {
  if (::statvfs(request.view.domain().replica().temporaryDirectory().c_str(), status) != 0) return -errno;
  status->f_namemax = kMaxComponentBytes;
  return 0;
}

ViewOperations makeOperations() {
  ViewOperations operations{};
  operations.getattr = getattr;
  operations.readdir = readdir;
  operations.open = open;
  operations.create = create;
  operations.read = read;
  operations.write_buf = write_buf;
  operations.truncate = truncate;
  operations.flush = flush;
  operations.fsync = fsync;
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

const ViewOperations& viewOperations() {
  static const ViewOperations operations = makeOperations();
  return operations;
}

namespace {

// The item at `path` as the replica holds it; none for what is no item.
std::optional<ReplicaItem> knownItemAt(DomainView& v, const std::string& path) {
  const Place place = placeOf(path);
  const std::optional<fp::ItemIdentifier> top = containerOf(place);
  if (!top) return std::nullopt;
  return v.domain().replica().itemAt(componentsOf(place.rest), *top);
}

bool needsFetching(const ReplicaItem& item) {
  return !item.properties.isFolder && (item.content == ContentState::dataless || item.fetchWanted);
}

// Whether knowing that the folder `item` is empty asks the service: it was never listed.
bool needsListing(DomainView& v, const ReplicaItem& item) {
  return item.properties.isFolder && item.pending != PendingChange::create &&
         !v.domain().replica().container(item.properties.identifier).listed;
}

}  // namespace

bool renameWaits(DomainView& v, const std::string& from, const std::string& to) {
  if (v.draftAt(from)) return false;
  const std::optional<ReplicaItem> moved = knownItemAt(v, from);
  // Emptying the trash of a folder lists the folders below it never listed.
  if (moved && moved->properties.isFolder && placeOf(to).area == Place::trashExpunged) return true;
  const std::optional<ReplicaItem> replaced = knownItemAt(v, to);
  if (!moved || !replaced || replaced->row == moved->row) return false;
  if (replaced->properties.isFolder) return moved->properties.isFolder && needsListing(v, *replaced);
  return needsFetching(*moved);
}

bool removalWaits(DomainView& v, const std::string& path) {
  const std::optional<ReplicaItem> item = knownItemAt(v, path);
  return item && needsListing(v, *item);
}

bool openWaits(DomainView& v, const std::string& path, int flags) {
  if (v.draftAt(path)) return false;
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  if (writing && (flags & O_TRUNC) != 0) return false;  // a new draft copies nothing
  if (!containerOf(placeOf(path))) return false;
  const std::optional<ReplicaItem> item = knownItemAt(v, path);
  if (!item) return true;  // found only once the folders on the way are listed
  return needsFetching(*item);
}

namespace {

// Whether finding `name` in the folder at `folder` (a path below the mount)
// may list a folder never listed. Reads only what the replica holds.
bool findingWaits(DomainView& v, const std::string& folder, const std::optional<std::string>& name) {
  const Place place = placeOf(name ? pathIn(folder, *name) : folder);
  const std::optional<fp::ItemIdentifier> container = containerOf(place);
  if (!container) return false;
  const fp::ItemIdentifier& top = *container;
  Replica& replica = v.domain().replica();
  std::vector<std::string> parts = componentsOf(place.rest);
  if (name) {
    if (parts.empty() || replica.itemAt(parts, top)) return false;  // the trash's own top, or known
    parts.pop_back();
  }
  const std::optional<fp::ItemIdentifier> found = replica.resolve(parts, top);
  if (!found) return true;  // found only once the folders on the way are listed
  if (replica.container(*found).listed) return false;
  const std::optional<ReplicaItem> item = replica.item(*found);
  return !(item && (item->pending == PendingChange::create || !item->properties.isFolder));
}

}  // namespace

bool lookupWaits(DomainView& v, const std::string& folder, const std::string& name) {
  return findingWaits(v, folder, name);
}

bool listingWaits(DomainView& v, const std::string& folder) { return findingWaits(v, folder, std::nullopt); }

std::optional<KernelCache::Shown> stampsIn(DomainView& v, const std::string& folder,
                                          const std::set<std::string>* names) {
  DomainHost& domain = v.domain();
  const Place place = placeOf(folder);
  KernelCache::Shown shown;
  // Records missing for trashed items are written by listings only, never
  // by a pass that runs beside the operation trashing the item.
  if (const auto trashNames = trash::folderNames(domain, place, false)) {
    shown.folders = {TouchedFolders::kTrashFolder};
    for (const std::string& name : *trashNames) {
      struct stat status {};
      if (trash::attributes(domain, placeOf(pathIn(folder, name)), status, false)) {
        shown.stamps.emplace(name, stampOf(status));
      }
    }
    return shown;
  }
  const std::optional<fp::ItemIdentifier> top = containerOf(place);
  if (!top) return std::nullopt;
  Replica& replica = domain.replica();
  // The folder, one component at a time: where each one is, by its folder's row.
  fp::ItemIdentifier identifier = *top;
  std::int64_t row = place.area == Place::trashFiles ? TouchedFolders::kTrashFolder : TouchedFolders::kRootFolder;
  for (const std::string& component : componentsOf(place.rest)) {
    const std::optional<ReplicaItem> item = replica.itemAt({component}, identifier);
    if (!item) return std::nullopt;
    shown.place.emplace_back(row, item->localName);
    identifier = item->properties.identifier;
    row = item->row;
  }
  shown.folders = {row};
  shown.byName = true;
  if (names != nullptr) {
    for (const std::string& name : *names) {
      if (const std::optional<ReplicaItem> child = replica.itemAt({name}, identifier); child && child->localName == name) {
        shown.stamps.emplace(name, stampOf(*child));
      }
    }
    if (identifier != fp::ItemIdentifier::rootContainer()) return shown;
  } else {
    for (const ReplicaItem& child : replica.children(identifier)) shown.stamps.emplace(child.localName, stampOf(child));
  }
  if (identifier == fp::ItemIdentifier::rootContainer()) {
    // The trash's folder, whose attributes follow what is in the trash.
    shown.folders.push_back(TouchedFolders::kTrashFolder);
    struct stat status {};
    if (trash::attributes(domain, placeOf(pathIn(folder, trash::folderName())), status, false)) {
      shown.stamps.emplace(trash::folderName(), stampOf(status));
    }
  }
  return shown;
}

}  // namespace vantrel::host
