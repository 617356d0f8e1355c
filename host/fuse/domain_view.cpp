#define FUSE_USE_VERSION 31
#include "host/fuse/domain_view.h"

#include <fuse3/fuse.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/fuse/view_operations.h"
#include "platform/base/atomic_file.h"
#include "platform/base/error.h"
#include "platform/fileprovider/error.h"
#include "platform/log/logger.h"

extern char** environ;

namespace vantrel::host {
namespace {

const log::Logger& logger() {
  static const log::Logger* instance = new log::Logger("com.vantrel.host", "view");
  return *instance;
}

// Detaches a FUSE mount whose daemon is gone ("Transport endpoint is not
// connected"): directly as root, through fusermount3 otherwise.
void detachStaleMount(const std::filesystem::path& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) == 0 || errno != ENOTCONN) return;
  logger().notice("Detaching the stale mount at %{private}s", {folder.string()});
  if (::umount2(folder.c_str(), MNT_DETACH) == 0) return;
  const char* argv[] = {"fusermount3", "-u", "-z", folder.c_str(), nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
  int result = 0;
  ::waitpid(child, &result, 0);
}

struct fuse* mountAt(const std::filesystem::path& folder, void* view) {
  struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  // No default_permissions: the mount serves only the user who mounted it
  // (no allow_other), whose own items every mode allows, and the kernel's
  // mode checks would ask for the attributes of every folder on every path
  // walk, since they never stay cached (see init in view_operations.cpp).
  for (const char* argument : {"vantrel-fileproviderd", "-o", "fsname=vantrel,subtype=vantrel"}) {
    fuse_opt_add_arg(&args, argument);
  }
  struct fuse* mounted = fuse_new(&args, &viewOperations(), sizeof(fuse_operations), view);
  fuse_opt_free_args(&args);
  if (mounted == nullptr) throw POSIXError(EIO, "Cannot set up the view of " + folder.string());
  if (fuse_mount(mounted, folder.c_str()) != 0) {
    fuse_destroy(mounted);
    throw POSIXError(EIO, "Cannot mount the view at " + folder.string());
  }
  return mounted;
}

}  // namespace

DomainView::DomainView(std::shared_ptr<DomainHost> domain, std::filesystem::path mountPoint)
    : domain_(std::move(domain)), mountPoint_(std::move(mountPoint)) {
  detachStaleMount(mountPoint_);
  recoverDrafts();
  std::filesystem::create_directories(mountPoint_);
  fuse_ = mountAt(mountPoint_, this);
  loop_.spawn([mounted = fuse_](std::stop_token) { fuse_loop_mt(mounted, 0); });
  logger().info("Mounted domain %{public}s at %{private}s", {domain_->domain().identifier, mountPoint_.string()});
}

DomainView::~DomainView() { unmount(); }

void DomainView::unmount() {
  struct fuse* mounted = nullptr;
  {
    std::lock_guard lock(mutex_);
    mounted = std::exchange(fuse_, nullptr);
  }
  if (mounted == nullptr) return;
  awaitReleases();
  // The loop's workers answer on the device's descriptor, which unmounting
  // closes: the loop ends first. A worker sees the exit once a request wakes
  // it, and the loop then stops the idle ones; the requests come from a
  // thread of ours until the loop has ended (the last may wait for the
  // unmount, which fails it).
  fuse_exit(mounted);
  std::atomic<bool> ended = false;
  std::thread wake([&ended, folder = mountPoint_] {
    while (!ended) {
      struct stat ignored {};
      ::stat(folder.c_str(), &ignored);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  loop_.cancelAll();
  loop_.waitAll();
  ended = true;
  fuse_unmount(mounted);
  wake.join();
  fuse_destroy(mounted);
  std::map<std::string, std::shared_ptr<Draft>> open;
  {
    std::lock_guard lock(mutex_);
    open.swap(drafts_);
  }
  for (const auto& [path, draft] : open) flushDraft(*draft);
  closeUnreleasedFiles();
}

// The files whose release the unmount overtook: their descriptors are closed
// and their handles on drafts dropped (the drafts were sent above).
void DomainView::closeUnreleasedFiles() {
  std::map<std::uint64_t, std::unique_ptr<OpenFile>> unreleased;
  {
    std::lock_guard lock(mutex_);
    unreleased.swap(openFiles_);
  }
  for (const auto& [handle, file] : unreleased) ::close(file->fd);
}

void DomainView::awaitReleases() {
  // Long enough for releases already on their way, short enough that a
  // file a program keeps open hardly delays the unmount.
  constexpr auto kPatience = std::chrono::milliseconds(500);
  std::unique_lock lock(mutex_);
  released_.wait_for(lock, kPatience, [this] { return openFiles_.empty() && openDirectories_ == 0; });
}

void DomainView::directoryOpened() {
  std::lock_guard lock(mutex_);
  ++openDirectories_;
}

void DomainView::directoryReleased() {
  {
    std::lock_guard lock(mutex_);
    --openDirectories_;
  }
  released_.notify_all();
}

std::uint64_t DomainView::keepOpenFile(OpenFile file) {
  auto kept = std::make_unique<OpenFile>(std::move(file));
  const auto handle = reinterpret_cast<std::uint64_t>(kept.get());
  std::lock_guard lock(mutex_);
  openFiles_.emplace(handle, std::move(kept));
  return handle;
}

std::unique_ptr<DomainView::OpenFile> DomainView::takeOpenFile(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  const auto it = openFiles_.find(handle);
  if (it == openFiles_.end()) return nullptr;
  std::unique_ptr<OpenFile> file = std::move(it->second);
  openFiles_.erase(it);
  released_.notify_all();
  return file;
}

std::shared_ptr<DomainView::Draft> DomainView::draftAt(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto it = drafts_.find(path);
  return it == drafts_.end() ? nullptr : it->second;
}

std::shared_ptr<DomainView::Draft> DomainView::acquireDraft(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto it = drafts_.find(path);
  if (it == drafts_.end()) return nullptr;
  ++it->second->handles;
  return it->second;
}

std::shared_ptr<DomainView::Draft> DomainView::openDraft(const std::string& path, std::shared_ptr<Draft> draft) {
  std::shared_ptr<Draft> unused;
  std::shared_ptr<Draft> opened;
  {
    std::lock_guard lock(mutex_);
    auto [it, added] = drafts_.emplace(path, draft);
    if (added) {
      recordDraft(*draft);
    } else {
      unused = std::move(draft);
    }
    ++it->second->handles;
    opened = it->second;
  }
  if (unused) std::filesystem::remove(unused->file);
  return opened;
}

void DomainView::closeDraft(const std::shared_ptr<Draft>& draft) {
  {
    std::lock_guard lock(mutex_);
    if (--draft->handles > 0) return;
  }
  flushDraft(*draft);
  std::lock_guard lock(mutex_);
  if (draft->handles > 0) return;  // opened again while it was sent: the new handle keeps it
  // By value: a rename while open moved it to another path.
  std::erase_if(drafts_, [&](const auto& entry) { return entry.second == draft; });
  std::error_code ignored;
  std::filesystem::remove(draft->file, ignored);
  std::filesystem::remove(draft->file.string() + ".json", ignored);
}

bool DomainView::keepsCache(const ReplicaItem& item, bool wasDownloaded) {
  const Bytes version = item.properties.version ? item.properties.version->content : Bytes();
  std::lock_guard lock(mutex_);
  auto [it, added] = servedVersions_.try_emplace(item.properties.identifier, version);
  const bool same = !added && it->second == version;
  it->second = version;
  return wasDownloaded && same;
}

void DomainView::renameDraft(const std::string& from, const std::string& to, const fp::ItemIdentifier& parent,
                             const std::string& name) {
  std::lock_guard lock(mutex_);
  auto node = drafts_.extract(from);
  if (node.empty()) return;
  node.key() = to;
  std::lock_guard draftLock(node.mapped()->mutex);
  node.mapped()->parent = parent;
  node.mapped()->name = name;
  recordDraft(*node.mapped());
  drafts_.insert(std::move(node));
}

void DomainView::flushDraft(Draft& draft) {
  std::lock_guard lock(draft.mutex);
  if (draft.row && !draft.changed.exchange(false)) return;
  try {
    if (draft.row) {
      const std::optional<ReplicaItem> item = domain_->replica().itemAtRow(*draft.row);
      if (!item) throw fp::Error(fp::Error::noSuchItem);
      domain_->replaceContents(item->properties.identifier, draft.file, nullptr, {});
    } else {
      draft.changed = false;
      draft.row = domain_->createFile(draft.parent, draft.name, draft.file, nullptr, {}).row;
      recordDraft(draft);
    }
  } catch (const std::exception& error) {
    logger().error("Keeping the written file %{private}s failed: %{public}s", {draft.name, error.what()});
  }
}

void DomainView::recordDraft(const Draft& draft) {
  nlohmann::json record;
  if (draft.row) {
    record["row"] = *draft.row;
  } else {
    record["parent"] = draft.parent.rawValue();
    record["name"] = draft.name;
  }
  try {
    replaceFileAtomically(draft.file.string() + ".json", record.dump());
  } catch (const std::exception& error) {
    logger().error("A draft cannot be recorded: %{public}s", {error.what()});
  }
}

namespace {

bool sameContents(const std::filesystem::path& a, const std::filesystem::path& b) {
  return readFileIfExists(a) == readFileIfExists(b);
}

}  // namespace

std::optional<ReplicaItem> DomainView::createdBefore(const fp::ItemIdentifier& parent, const std::string& name) {
  // A new draft's name was free when it was opened, so an item there now is the
  // one its creation recorded before the daemon died, not yet written down as its item.
  for (ReplicaItem& child : domain_->replica().children(parent)) {
    if (child.properties.filename == name && !child.properties.isFolder) return std::move(child);
  }
  return std::nullopt;
}

void DomainView::recoverDrafts() {
  const std::filesystem::path folder = domain_->replica().temporaryDirectory();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::filesystem::path record = entry.path();
    if (record.extension() != ".json" || !record.filename().string().starts_with("draft-")) continue;
    const std::filesystem::path file = record.parent_path() / record.stem();
    try {
      const nlohmann::json draft = nlohmann::json::parse(readFileIfExists(record).value_or("null"));
      // Records of earlier runs may name the item by its identifier.
      const bool created = draft.contains("row") || draft.contains("item");
      const auto item = draft.contains("row")    ? domain_->replica().itemAtRow(draft["row"].get<std::int64_t>())
                        : draft.contains("item") ? domain_->replica().item(fp::ItemIdentifier(draft["item"].get<std::string>()))
                                                 : createdBefore(fp::ItemIdentifier(draft.at("parent").get<std::string>()),
                                                                 draft.at("name").get<std::string>());
      if (item && !(item->content != ContentState::dataless &&
                    sameContents(domain_->replica().contentPath(*item), file))) {
        domain_->replaceContents(item->properties.identifier, file, nullptr, {});
      } else if (!item && !created) {
        domain_->createFile(fp::ItemIdentifier(draft.at("parent").get<std::string>()),
                            draft.at("name").get<std::string>(), file, nullptr, {});
      }
      logger().notice("Sent a draft left by an earlier run", {});
    } catch (const std::exception& failure) {
      logger().error("A draft left by an earlier run cannot be sent: %{public}s", {failure.what()});
    }
    std::filesystem::remove(file, error);
    std::filesystem::remove(record, error);
  }
}

}  // namespace vantrel::host
