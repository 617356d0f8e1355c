#include "host/fuse/domain_view.h"

#include <fuse3/fuse_lowlevel.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include "host/fuse/draft_record.h"
#include "host/fuse/low_level_operations.h"
#include "host/fuse/stale_views.h"
#include "host/fuse/view_operations.h"
#include "host/replica/local_name.h"
#include "host/replica/replica_files.h"
#include "host/start_recovery.h"
#include "platform/base/at_scope_end.h"
#include "platform/base/atomic_file.h"
#include "platform/base/error.h"
#include "platform/base/file_descriptor.h"
#include "platform/base/sha256.h"
#include "platform/base/uuid.h"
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

// The loop's threads: a bound, since no request waits for the service on
// one of them (those waits run on the view's own tasks, see runWaiting).
constexpr unsigned kWorkers = 16;
constexpr unsigned kIdleWorkers = 4;

struct fuse_session* mountAt(const std::filesystem::path& folder, void* view) {
  struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  // No default_permissions: the mount serves only the user who mounted it
  // (no allow_other), whose own items every mode allows. Reads of up to
  // 1 MiB, as writes (see init in low_level_operations.cpp).
  for (const char* argument : {"vantrel-fileproviderd", "-o", "fsname=vantrel,subtype=vantrel,max_read=1048576"}) {
    fuse_opt_add_arg(&args, argument);
  }
  struct fuse_session* session = fuse_session_new(&args, &lowLevelOperations(), sizeof(fuse_lowlevel_ops), view);
  fuse_opt_free_args(&args);
  if (session == nullptr) throw POSIXError(EIO, "Cannot set up the view of " + folder.string());
  if (fuse_session_mount(session, folder.c_str()) != 0) {
    fuse_session_destroy(session);
    throw POSIXError(EIO, "Cannot mount the view at " + folder.string());
  }
  return session;
}

// The signal that wakes the loop's thread at the unmount (see endLoop): a
// real-time one, whose handler does nothing; installed once, unless the
// program handles it already.
int wakeSignal() {
  static const int number = [] {
    const int chosen = SIGRTMIN + 4;
    struct sigaction current {};
    ::sigaction(chosen, nullptr, &current);
    if (current.sa_handler == SIG_DFL) {
      struct sigaction ignored {};
      ignored.sa_handler = [](int) {};
      sigemptyset(&ignored.sa_mask);
      ::sigaction(chosen, &ignored, nullptr);
    }
    return chosen;
  }();
  return number;
}

// The count of requests waiting on the mount at `folder`, read from the
// FUSE control file system; empty when that is not mounted. Found in the
// mount table, never by looking at the mount itself.
std::filesystem::path waitingCountOf(const std::filesystem::path& folder) {
  for (const MountEntry& entry : parseMountInfo(readFileIfExists("/proc/self/mountinfo").value_or(""))) {
    if (entry.mountPoint != folder || entry.type != "fuse.vantrel") continue;
    std::filesystem::path count = "/sys/fs/fuse/connections/" + std::to_string(entry.minor) + "/waiting";
    std::error_code error;
    if (std::filesystem::exists(count, error)) return count;
  }
  return {};
}

bool sameContents(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  if (std::filesystem::file_size(a, error) != std::filesystem::file_size(b, error) || error) return false;
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  std::vector<char> one(1 << 16);
  std::vector<char> other(1 << 16);
  while (first && second) {
    first.read(one.data(), static_cast<std::streamsize>(one.size()));
    second.read(other.data(), static_cast<std::streamsize>(other.size()));
    if (first.gcount() != second.gcount() || !std::equal(one.begin(), one.begin() + first.gcount(), other.begin())) {
      return false;
    }
  }
  return !first.bad() && !second.bad();
}

std::filesystem::path recordOf(const std::filesystem::path& draft) { return draft.string() + ".json"; }
std::filesystem::path draftOf(const std::filesystem::path& record) { return record.parent_path() / record.stem(); }

// The records of the drafts in `folder`.
std::vector<std::filesystem::path> draftRecordsIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> records;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".json" && entry.path().filename().string().starts_with("draft-")) {
      records.push_back(entry.path());
    }
  }
  return records;
}

// A record's new text in a temporary file beside it, until it is renamed
// over the record: a reader finds the old record or the new one whole, never
// a part. Removed when dropped before that.
class StagedRecord {
 public:
  StagedRecord(std::filesystem::path file, std::string_view text) : file_(std::move(file)) {
    std::string pattern = (file_.parent_path() / ("." + file_.filename().string() + ".XXXXXX")).string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw POSIXError(errno, file_.string());
    temporary_ = pattern;
    for (std::size_t written = 0; written < text.size();) {
      const ssize_t count = ::write(fd_, text.data() + written, text.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) fail(count < 0 ? errno : ENOSPC);
      written += static_cast<std::size_t>(count);
    }
  }
  StagedRecord(const StagedRecord&) = delete;
  StagedRecord& operator=(const StagedRecord&) = delete;
  ~StagedRecord() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  void sync() {
    if (::fsync(fd_) != 0) fail(errno);
  }
  // Renames it over the record; sync() still syncs its bytes after that.
  void install() {
    if (::rename(temporary_.c_str(), file_.c_str()) != 0) fail(errno);
    temporary_.clear();
  }

 private:
  [[noreturn]] void fail(int error) const { throw POSIXError(error, file_.string()); }

  const std::filesystem::path file_;
  std::filesystem::path temporary_;
  int fd_ = -1;
};

// Drafts up to this size are digested at each commit, so that their record
// can reach the disk beside them (one round of syncs) instead of after them;
// a larger one's syncs take longer than a second round anyway.
constexpr std::int64_t kDigestedDraft = 1 << 20;

// The SHA-256 of the first `size` bytes of the file open as `fd`; throws POSIXError.
std::string digestOf(int fd, std::int64_t size, const std::filesystem::path& file) {
  Sha256 digest;
  std::vector<char> buffer(1 << 16);
  for (std::int64_t offset = 0; offset < size;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(size - offset, std::ssize(buffer)));
    const ssize_t count = ::pread(fd, buffer.data(), wanted, offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw POSIXError(errno, file.string());
    if (count == 0) break;  // shorter than it was: the digest says so
    digest.update(buffer.data(), static_cast<std::size_t>(count));
    offset += count;
  }
  return digest.finishHex();
}

std::string digestOfFile(const std::filesystem::path& file) {
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw POSIXError(errno, file.string());
  return digestOf(fd.get(), std::numeric_limits<std::int64_t>::max(), file);
}

// Copies the `size` bytes of `from` into the empty file `to` (named `file`):
// its extents cloned where the file system shares them, else in the kernel.
void copyData(int from, int to, off_t size, const std::filesystem::path& file) {
  // FICLONE, spelled out: <linux/fs.h> clashes with <sys/mount.h>.
  constexpr unsigned long kClone = _IOW(0x94, 9, int);
  if (::ioctl(to, kClone, from) == 0) return;
  off_t done = 0;
  while (done < size) {
    const ssize_t count = ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(size - done), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw POSIXError(errno, file.string());
    if (count == 0) throw POSIXError(EIO, file.string());  // shorter than it was: nothing writes it meanwhile
    done += count;
  }
}

// Whether `fd` is open on the file of `status`.
bool isInode(int fd, const struct stat& status) {
  struct stat open {};
  return ::fstat(fd, &open) == 0 && open.st_ino == status.st_ino && open.st_dev == status.st_dev;
}

void removeDraftFiles(const std::filesystem::path& draft) {
  std::error_code ignored;
  std::filesystem::remove(draft, ignored);
  std::filesystem::remove(recordOf(draft), ignored);
}

// What a draft's record says, read back: POSIXError when it is missing or damaged.
DraftRecord readRecord(const std::filesystem::path& file) {
  return readDraftRecord(readFileIfExists(file).value_or(""));
}

std::string timestamp() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count());
}

// Moves `from` to `to`, copying across file systems.
void moveTree(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  if (!error) return;
  if (error != std::errc::cross_device_link) throw std::filesystem::filesystem_error("move", from, to, error);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  std::filesystem::remove_all(from);
}

}  // namespace

DomainView::DomainView(std::shared_ptr<DomainHost> domain, std::filesystem::path mountPoint,
                       std::filesystem::path preservedRoot)
    : domain_(std::move(domain)),
      mountPoint_(std::move(mountPoint)),
      preservedRoot_(preservedRoot.empty() ? domain_->replica().folder() / "preserved" : std::move(preservedRoot)),
      attributes_(domain_->replica().folder() / "view.sqlite"),
      kernelCache_(
          std::make_shared<KernelCache>([this](const std::string& folder, const std::set<std::string>* names) {
            return stampsIn(*this, folder, names);
          },
                                        nodes_)) {
  settler_->view = this;
  detachStaleMount(mountPoint_);
  std::filesystem::create_directories(mountPoint_);
  moveAsideUnmountedFiles();
  {
    std::lock_guard lock(settling_);
    const std::filesystem::path folder = domain_->replica().temporaryDirectory();
    for (const std::filesystem::path& record : draftRecordsIn(folder)) settleDraft(record, true);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      // Made and never recorded: nothing was promised about it.
      if (entry.path().filename().string().starts_with("draft-") && entry.path().extension() != ".json" &&
          !std::filesystem::exists(recordOf(entry.path()))) {
        std::filesystem::remove(entry.path(), error);
      }
    }
  }
  // The service's answers that rename or replace items tell the kernel's
  // cache as every other change of the replica does (see setReplicaObserver).
  domain_->setSentObserver([settler = settler_] { settler->settle(); });
  try {
    session_ = mountAt(mountPoint_, this);
    kernelCache_->attach(session_, waitingCountOf(mountPoint_));
  } catch (...) {
    if (session_ != nullptr) {
      fuse_session_unmount(session_);
      fuse_session_destroy(std::exchange(session_, nullptr));
    }
    stopSettling();
    throw;
  }
  // Not under the settler's lock: changed() may wait a moment, and the mount's threads record changes too.
  domain_->setReplicaObserver([cache = kernelCache_](const TouchedFolders& touched) { cache->changed(touched); });
  loop_.spawn([this, session = session_](std::stop_token) {
    {
      std::lock_guard lock(loopMutex_);
      loopThread_ = ::pthread_self();
    }
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, wakeSignal());
    ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, kWorkers);
    fuse_loop_cfg_set_idle_threads(config, kIdleWorkers);
    fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    std::lock_guard lock(loopMutex_);
    loopThread_.reset();
  });
  logger().info("Mounted domain %{public}s at %{private}s", {domain_->domain().identifier, mountPoint_.string()});
  // Asked now, so that the root folder shows its rights from the start (what
  // the kernel was told of it before expires).
  runWaiting([this](std::stop_token stop) {
    if (rootCapabilities(stop)) kernelCache_->attributesChanged("/");
  });
}

DomainView::~DomainView() { unmount(); }

void DomainView::moveAsideUnmountedFiles() {
  // A folder that is a mount point already (another daemon's view) is not ours to empty.
  struct stat folder {};
  struct stat above {};
  if (::stat(mountPoint_.c_str(), &folder) != 0 || ::stat(mountPoint_.parent_path().c_str(), &above) != 0 ||
      folder.st_dev != above.st_dev) {
    return;
  }
  std::error_code error;
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(mountPoint_, error)) found.push_back(entry.path());
  for (const std::filesystem::path& entry : found) {
    std::lock_guard lock(mutex_);
    std::filesystem::path target = preservedFolderLocked() / entry.filename();
    try {
      std::filesystem::create_directories(target.parent_path());
      moveTree(entry, target);
      logger().error("%{private}s was written while the view was not mounted; it was moved to %{private}s",
                     {entry.string(), target.string()});
    } catch (const std::exception& failure) {
      logger().error("%{private}s was written while the view was not mounted and cannot be moved aside: %{public}s",
                     {entry.string(), failure.what()});
    }
  }
}

std::optional<std::filesystem::path> DomainView::preservedFolder() const {
  std::lock_guard lock(mutex_);
  return preserved_;
}

std::filesystem::path DomainView::preservedFolderLocked() {
  if (!preserved_) {
    std::filesystem::path folder = preservedRoot_ / preservedFolderName(domain_->domain().displayName, timestamp());
    for (std::size_t number = 2; std::filesystem::exists(folder); ++number) {
      folder = preservedRoot_ / numberedComponent(folder.filename().string(), number);
    }
    std::filesystem::create_directories(folder);
    preserved_ = folder;
  }
  return *preserved_;
}

std::filesystem::path DomainView::preserve(const std::filesystem::path& file, const std::filesystem::path& relative) {
  std::lock_guard lock(mutex_);
  const std::filesystem::path folder = preservedFolderLocked();
  std::filesystem::path target = folder / relative;
  std::filesystem::create_directories(target.parent_path());
  for (std::size_t number = 2; std::filesystem::exists(target); ++number) {
    target = target.parent_path() / numberedComponent(relative.filename().string(), number);
  }
  std::filesystem::copy_file(file, target);
  return target;
}

void DomainView::unmount() {
  struct fuse_session* session = nullptr;
  {
    std::lock_guard lock(mutex_);
    session = std::exchange(session_, nullptr);
  }
  if (session == nullptr) return;
  kernelCache_->detach();  // no notice from here on
  // Requests waiting for the service give up and are answered while the
  // session can still carry the answers.
  waits_.cancelAll();
  waits_.waitAll();
  awaitReleases();
  endLoop(session);
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  closeUnreleasedFiles();
  stopSettling();
}

void DomainView::endLoop(struct fuse_session* session) {
  // The loop's thread waits for a worker to end, and the workers for the
  // kernel's next message: the exit is seen once the loop's thread is woken
  // by a signal (its wait is never restarted), and it then cancels the
  // workers' reads. Signalled again until it ended, since a signal that
  // came just before its wait is lost; nothing here makes this process a
  // client of its own mount.
  fuse_session_exit(session);
  std::atomic<bool> ended = false;
  std::mutex mutex;
  std::condition_variable done;
  std::thread ender([&] {
    loop_.waitAll();
    std::lock_guard lock(mutex);
    ended = true;
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  while (!ended) {
    {
      std::lock_guard loopLock(loopMutex_);
      if (loopThread_) ::pthread_kill(*loopThread_, wakeSignal());
    }
    done.wait_for(lock, std::chrono::milliseconds(100), [&] { return ended.load(); });
  }
  lock.unlock();
  ender.join();
}

void DomainView::stopSettling() {
  domain_->setSentObserver(nullptr);
  domain_->setReplicaObserver(nullptr);
  std::lock_guard lock(settler_->mutex);  // waits for a pass running on the sender's thread
  settler_->view = nullptr;
}

// The files whose release the unmount overtook: their drafts are committed,
// their descriptors closed and their handles on drafts dropped.
void DomainView::closeUnreleasedFiles() {
  std::map<std::uint64_t, std::unique_ptr<OpenFile>> unreleased;
  {
    std::lock_guard lock(mutex_);
    unreleased.swap(openFiles_);
  }
  for (const auto& [handle, file] : unreleased) {
    if (file->draft) {
      if (const int error = commitDraft(*file->draft, file->fd); error != 0) {
        logger().error("A file open at the unmount cannot be kept: %{public}s", {std::strerror(error)});
      }
    }
    ::close(file->fd);
    if (file->draft) closeDraft(file->draft);
  }
}

void DomainView::awaitReleases() {
  // Long enough for releases already on their way, short enough that a
  // file a program keeps open hardly delays the unmount.
  constexpr auto kPatience = std::chrono::milliseconds(500);
  std::unique_lock lock(mutex_);
  released_.wait_for(lock, kPatience, [this] { return openFiles_.empty() && openDirectories_ == 0; });
}

bool DomainView::runWaiting(TaskSet::Work work) {
  try {
    return waits_.spawn(std::move(work)).has_value();
  } catch (const std::system_error& error) {
    logger().error("A request that waits for the service runs on the mount's thread: %{public}s", {error.what()});
    return false;
  }
}

void DomainView::keepFolder(std::uint64_t handle, std::shared_ptr<void> state) {
  std::lock_guard lock(mutex_);
  openFolders_[handle] = std::move(state);
}

void DomainView::forgetFolder(std::uint64_t handle) {
  std::shared_ptr<void> state;
  std::lock_guard lock(mutex_);
  const auto it = openFolders_.find(handle);
  if (it == openFolders_.end()) return;
  state = std::move(it->second);  // freed after the lock is let go
  openFolders_.erase(it);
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

void DomainView::openedOn(std::uint64_t handle, std::uint64_t node) {
  std::lock_guard lock(mutex_);
  if (const auto it = openFiles_.find(handle); it != openFiles_.end()) it->second->node = node;
}

std::optional<DomainView::OpenFile> DomainView::standInForFileOn(std::uint64_t node) {
  std::lock_guard lock(mutex_);
  for (const auto& [handle, file] : openFiles_) {
    if (file->node != node) continue;
    OpenFile standIn = *file;
    standIn.fd = ::fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
    if (standIn.fd < 0) return std::nullopt;
    return standIn;
  }
  return std::nullopt;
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
    if (added && draft->copiedAt && draft->row) {
      const std::optional<ReplicaItem> now = domain_->replica().itemAtRow(*draft->row);
      if (!now || now->changeSerial != *draft->copiedAt) {
        drafts_.erase(it);
        unused = std::move(draft);
      }
    }
    if (unused) {
      // Copied before a commit it would undo: nothing opened.
    } else if (added) {
      try {
        recordDraft(*draft, RecordSync::none);
      } catch (...) {
        drafts_.erase(it);
        removeDraftFiles(draft->file);
        throw;
      }
      readersReadDraft(path, *draft);
    } else {
      unused = std::move(draft);
    }
    if (!unused || !added) {
      ++it->second->handles;
      opened = it->second;
    }
  }
  if (unused) std::filesystem::remove(unused->file);
  return opened;
}

void DomainView::readersReadDraft(const std::string& path, const Draft& draft) {
  const std::optional<std::uint64_t> node = nodes_->nodeAt(path);
  if (!node) return;
  for (const auto& [handle, file] : openFiles_) {
    if (file->node != *node || file->draft || file->record) continue;
    const int fd = ::open(draft.file.c_str(), O_RDONLY | O_CLOEXEC);
    // Not readable: the reader keeps what it read so far, as before.
    if (fd < 0) continue;
    // In place: a read running now reads the old contents or the new.
    ::dup3(fd, file->fd, O_CLOEXEC);
    ::close(fd);
  }
}

int DomainView::commitDraft(Draft& draft, int fd) {
  // Nothing is written into the file from here on: once recorded, it is the
  // replica's contents, and the next write moves the draft off it first.
  const std::unique_lock writing(draft.writing);
  std::lock_guard lock(draft.mutex);
  if (draft.unlinked) return 0;
  const bool changed = draft.changed.exchange(false);
  if (draft.row && !changed) return 0;
  try {
    // The replica records the change first (its transaction is not synced),
    // then the draft's data and the record naming that change reach the
    // disk, the record last: it is the promise, made once the data under it
    // is synced. A start that finds the record and a replica without the
    // change (a power cut took its last commits) records it again; one that
    // finds the record before it (a crash in between, close() never
    // returned) keeps the draft aside, and the replica's change is sent.
    //
    // The replica takes a second link to the draft's file, not a copy: the
    // data synced here are then its contents' too, and the recorded inode is
    // never written again (see unshareDraft). A draft written on after such
    // a commit gets copies from then on (see writtenAfterSharing). A power
    // cut after the link and before the replica's transaction leaves a stray
    // "in-" link, which the next start sweeps; after it, what is said above
    // holds, the replica's contents being the draft's own bytes.
    std::optional<FileDescriptor> reopened;
    fd = descriptorOfDraftFile(draft, fd, reopened);
    bool linked = false;
    const ReplicaItem recorded = recordChangeOf(draft, linked);
    // Also when this commit copied: an earlier one's link may still be the
    // contents of the item a rename or a save moved the draft away from.
    draft.sharesRecorded = draft.sharesRecorded || linked;
    draft.serial = recorded.changeSerial;
    recordDraft(draft, RecordSync::durable, fd);
    keepTimeAndMode(draft, recorded);
    return 0;
  } catch (...) {
    draft.changed = true;  // the next commit tries again
    const int error = errnoOf(std::current_exception());
    logger().error("Keeping the written file %{private}s failed: %{public}s", {draft.name, std::strerror(error)});
    return error;
  }
}

int DomainView::descriptorOfDraftFile(Draft& draft, int fd, std::optional<FileDescriptor>& reopened) {
  struct stat named {};
  if (::stat(draft.file.c_str(), &named) != 0) throw POSIXError(errno, draft.file.string());
  if (!isInode(fd, named)) {
    // `fd`'s handle was released before the draft moved off a shared
    // inode, so it names the recorded one: the draft is its file now.
    reopened.emplace(::open(draft.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (reopened->get() < 0) throw POSIXError(errno, draft.file.string());
    fd = reopened->get();
  }
  draft.size = named.st_size;
  return fd;
}

ReplicaItem DomainView::recordChangeOf(Draft& draft, bool& linked) {
  const auto handedOver = [&] { return handOver(draft, *draft.size, !draft.writtenAfterSharing, linked); };
  // Up to three tries: the creation of the item, or of the folder of a new
  // file, may be answered meanwhile, which gives it its final identifier.
  for (int attempt = 1;; ++attempt) {
    try {
      if (draft.row) {
        const std::optional<ReplicaItem> item = domain_->replica().itemAtRow(*draft.row);
        if (!item || item->pending == PendingChange::remove) throw POSIXError(ENOENT);
        return domain_->recordContents(item->properties.identifier, handedOver(), DomainHost::Source::handedOver);
      }
      if (draft.parentRow) {
        const std::optional<ReplicaItem> parent = domain_->replica().itemAtRow(*draft.parentRow);
        if (!parent || parent->pending == PendingChange::remove) throw POSIXError(ENOENT);
        draft.parent = parent->properties.identifier;
      }
      ReplicaItem created = domain_->recordFile(draft.parent, draft.name, handedOver(), DomainHost::Source::handedOver);
      draft.row = created.row;
      return created;
    } catch (const fp::Error& error) {
      const bool answeredMeanwhile = draft.row || draft.parentRow;
      if (error.code() != fp::Error::noSuchItem || !answeredMeanwhile || attempt >= 3) throw;
    }
  }
}

void DomainView::keepTimeAndMode(const Draft& draft, const ReplicaItem& recorded) {
  try {
    // New contents show the time they were written, unless a program set one.
    std::int64_t time = draft.modificationTime;
    if (time == 0) {
      time = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
    }
    attributes_.setModificationTime(recorded, time, true);
    if (const int permissions = draft.permissions; permissions >= 0) {
      attributes_.setPermissions(recorded.row, static_cast<mode_t>(permissions));
    }
  } catch (const std::exception& error) {
    logger().error("The times and mode of a written file cannot be kept: %{public}s", {error.what()});
  }
}

std::filesystem::path DomainView::handOver(const Draft& draft, std::int64_t size, bool mayLink, bool& linked) {
  linked = false;
  // Named as the replica's own temporaries, which a start sweeps when a crash left them behind.
  const std::filesystem::path given = domain_->replica().temporaryDirectory() / ("in-" + Uuid::random().wire());
  if (mayLink) {
    if (::link(draft.file.c_str(), given.c_str()) == 0) {
      linked = true;
      return given;
    }
    if (errno != EXDEV && errno != EMLINK && errno != EPERM && errno != EOPNOTSUPP) {
      throw POSIXError(errno, draft.file.string());
    }
  }
  // A copy writes the whole draft out, holes too: a disk without room for it
  // would fail the copy part way, filled up meanwhile, with an error that
  // reads as EIO.
  if (static_cast<std::uint64_t>(size) > freeBytesForDrafts()) throw POSIXError(ENOSPC);
  try {
    std::filesystem::copy_file(draft.file, given);
  } catch (...) {
    removeFiles({given});
    throw;
  }
  return given;
}

std::shared_lock<std::shared_mutex> DomainView::lockForChange(Draft& draft) {
  std::shared_lock changing(draft.writing);
  while (draft.sharesRecorded) {
    changing.unlock();
    {
      const std::unique_lock breaking(draft.writing);
      if (draft.sharesRecorded) {
        unshareDraft(draft);
        draft.writtenAfterSharing = true;
      }
    }
    // A commit may come in between and share the new file: looked at again.
    changing.lock();
  }
  return changing;
}

// The draft's file is one inode with the contents the replica recorded at
// its last commit, which the sender may be reading and which must stay as
// recorded, while a program is about to change the draft. The draft moves to
// a copy of its own under the same name (its record and path stay), in
// steps that each leave, after a power cut, the recorded inode untouched
// and, under the draft's name, the bytes its record describes:
// 1. The file is copied to "<draft>.unshared" beside it, and the copy's
//    data synced. A cut until then leaves the draft's name on the recorded
//    inode, as recorded, and a part of a copy, which the next start removes
//    (a "draft-" file without a record of its own).
// 2. A descriptor of the copy is opened for every descriptor of the draft
//    (its writers' handles, and readers that read the draft), before
//    anything is renamed: nothing after the rename can fail half way.
// 3. The copy is renamed over the draft's name: a cut leaves either inode
//    under it, both holding the same synced bytes.
// 4. Every descriptor is pointed at the copy in place (dup3): a read running
//    meanwhile reads the same bytes from either inode.
// 5. The folder is synced, so that the name keeps the copy across a power
//    cut. Until then a cut may bring back the recorded inode under the
//    draft's name; it holds what the record says, and what was written since
//    was promised to no one (the next commit syncs the folder again).
// No write runs meanwhile: the caller holds the draft's `writing` exclusive.
void DomainView::unshareDraft(Draft& draft) {
  const std::filesystem::path copy = draft.file.string() + ".unshared";
  removeFiles({copy});  // left by a break that failed
  const FileDescriptor source(::open(draft.file.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) throw POSIXError(errno, draft.file.string());
  struct stat shared {};
  if (::fstat(source.get(), &shared) != 0) throw POSIXError(errno, draft.file.string());
  bool renamed = false;  // the copy became the draft
  const AtScopeEnd discardCopy([&] {
    if (!renamed) removeFiles({copy});
  });
  {
    const FileDescriptor target(::open(copy.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (target.get() < 0) throw POSIXError(errno, copy.string());
    copyData(source.get(), target.get(), shared.st_size, copy);
    if (::fdatasync(target.get()) != 0) throw POSIXError(errno, copy.string());
  }
  std::vector<std::pair<int, FileDescriptor>> moves;  // a descriptor a handle keeps, and the copy's for it
  {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, file] : openFiles_) {
      int flags = O_RDONLY;
      if (file->draft.get() == &draft) {
        const int kept = ::fcntl(file->fd, F_GETFL);
        flags = O_RDWR | (kept >= 0 ? kept & O_APPEND : 0);
      } else if (file->draft || file->record || !isInode(file->fd, shared)) {
        continue;
      }
      FileDescriptor moved(::open(copy.c_str(), flags | O_CLOEXEC));
      if (moved.get() < 0) throw POSIXError(errno, copy.string());
      moves.emplace_back(file->fd, std::move(moved));
    }
    if (::rename(copy.c_str(), draft.file.c_str()) != 0) throw POSIXError(errno, draft.file.string());
    renamed = true;
    draft.sharesRecorded = false;
    for (const auto& [fd, moved] : moves) {
      if (::dup3(moved.get(), fd, O_CLOEXEC) < 0) {
        logger().fault("A descriptor of a draft cannot be moved to its copy: %{public}s", {std::strerror(errno)});
      }
    }
  }
  syncFolder(draft.file.parent_path());
}

void DomainView::closeDraft(const std::shared_ptr<Draft>& draft) {
  {
    std::lock_guard lock(mutex_);
    if (--draft->handles > 0) return;
    // By value: a rename while open moved it to another path.
    std::erase_if(drafts_, [&](const auto& entry) { return entry.second == draft; });
  }
  bool kept = false;
  {
    std::lock_guard lock(draft->mutex);
    kept = !draft->unlinked && (draft->size || draft->changed);
  }
  // Under the settling lock, as every removal of a closed draft: a pass that
  // listed its record then finds it gone, never a record without its draft.
  std::lock_guard lock(settling_);
  if (!kept) return removeDraftFiles(draft->file);
  // Only this draft changed: the others were settled when they closed or their change was sent.
  settleDraft(recordOf(draft->file), false);
}

void DomainView::Settler::settle() {
  wanted = true;
  std::lock_guard lock(mutex);
  // A pass that began after this request covers it, whichever thread ran it:
  // sends that end while a pass runs share the next one.
  if (view != nullptr && wanted.exchange(false)) view->settleDrafts();
}

void DomainView::settleDrafts() {
  std::lock_guard lock(settling_);
  // The records first, then the drafts open: a draft is open before its record
  // is written, so every record found here of a draft still open is known
  // open below (the other order would take a draft just opened for one left behind).
  const std::vector<std::filesystem::path> records = draftRecordsIn(domain_->replica().temporaryDirectory());
  std::set<std::filesystem::path> open;
  {
    std::lock_guard viewLock(mutex_);
    for (const auto& [path, draft] : drafts_) open.insert(draft->file);
    for (const auto& [handle, file] : openFiles_) {
      if (file->draft) open.insert(file->draft->file);
    }
  }
  for (const std::filesystem::path& record : records) {
    if (!open.contains(draftOf(record))) settleDraft(record, false);
  }
  try {
    attributes_.adopt(domain_->replica());
  } catch (const std::exception& error) {
    logger().error("The times kept for written files cannot be updated: %{public}s", {error.what()});
  }
}

std::optional<ReplicaItem> DomainView::createdBefore(const fp::ItemIdentifier& parent, const std::string& name) {
  // A new draft's name was free when it was opened, so an item there now is the
  // one its creation recorded before the daemon died, not yet written down as its item.
  for (ReplicaItem& child : domain_->replica().children(parent)) {
    if (child.properties.filename == name && !child.properties.isFolder) return std::move(child);
  }
  return std::nullopt;
}

void DomainView::settleDraft(const std::filesystem::path& recordFile, bool atStart) {
  const std::filesystem::path file = draftOf(recordFile);
  if (!std::filesystem::exists(recordFile)) return;  // settled since it was listed
  Replica& replica = domain_->replica();
  DraftRecord record;
  try {
    record = readRecord(recordFile);
  } catch (const std::exception& failure) {
    logger().error("The record of a draft cannot be read: %{public}s", {failure.what()});
    record = DraftRecord{};
  }
  if (!std::filesystem::exists(file)) {
    std::filesystem::remove(recordFile);
    return;
  }
  std::optional<ReplicaItem> item = record.row && *record.row >= 0 ? replica.itemAtRow(*record.row) : std::nullopt;
  if (record.parentRow) {
    if (const auto parent = replica.itemAtRow(*record.parentRow)) record.parent = parent->properties.identifier;
  }
  const auto keepAside = [&](const char* why) { keepDraftAside(file, record, item, why); };
  const auto update = [&](const ReplicaItem& recorded) {
    DraftRecord written = record;
    written.row = recorded.row;
    written.serial = recorded.changeSerial;
    replaceFileAtomically(recordFile, draftRecordText(written));
  };
  try {
    if (!record.size) return keepAside("was never closed");
    if (!holdsWhatWasClosed(file, record, atStart)) {
      return keepAside("does not hold what was synced when it was closed, so it was not sent");
    }
    if (!item && record.parent && (!record.row || atStart)) {
      // Not recorded in the replica yet (or the replica lost it in a crash).
      if (atStart) {
        if (auto made = createdBefore(*record.parent, record.name);
            made && made->content != ContentState::dataless && sameContents(replica.contentPath(*made), file)) {
          return update(*made);
        }
      }
      return update(domain_->recordFile(*record.parent, record.name, file));
    }
    if (!item) return keepAside("lost its item before the service had it");
    if (item->pending == PendingChange::remove) return removeDraftFiles(file);
    if (record.serial && item->changeSerial < *record.serial) {
      // The replica lost the change in a crash: recorded again.
      return update(domain_->recordContents(item->properties.identifier, file));
    }
    if (!record.serial) {
      // Synced, and not yet (or not known to be) in the replica: a crash or a
      // failure came between the two.
      if (item->content == ContentState::dataless || !sameContents(replica.contentPath(*item), file)) {
        return update(domain_->recordContents(item->properties.identifier, file));
      }
      return update(*item);
    }
    if (item->content != ContentState::dirty) return removeDraftFiles(file);  // the service has it
    if (item->syncState != SyncState::synced) return keepAside("was refused by the service");
  } catch (const std::exception& failure) {
    const int error = errnoOf(std::current_exception());
    if (error == ENOENT) return keepAside("lost the folder it was written in");
    logger().error("A written file cannot be recorded yet: %{public}s", {failure.what()});
  }
}

bool DomainView::holdsWhatWasClosed(const std::filesystem::path& file, const DraftRecord& record, bool atStart) {
  std::error_code error;
  const auto actual = std::filesystem::file_size(file, error);
  // A record synced beside its draft may have reached the disk without the
  // draft's last bytes (a power cut during the commit): its digest tells.
  return !error && static_cast<std::int64_t>(actual) == record.size &&
         (!atStart || record.sha256.empty() || digestOfFile(file) == record.sha256);
}

void DomainView::keepDraftAside(const std::filesystem::path& file, const DraftRecord& record,
                                const std::optional<ReplicaItem>& item, const char* why) {
  try {
    const std::filesystem::path kept = preserve(file, placeOfDraft(file, record, item));
    logger().error("A written file %{public}s; it was kept at %{private}s", {why, kept.string()});
    removeDraftFiles(file);
  } catch (const std::exception& failure) {
    logger().error("A written file %{public}s and cannot be kept aside: %{public}s", {why, failure.what()});
  }
}

std::filesystem::path DomainView::placeOfDraft(const std::filesystem::path& file, const DraftRecord& record,
                                               const std::optional<ReplicaItem>& item) {
  Replica& replica = domain_->replica();
  std::optional<std::vector<std::string>> path;
  if (item) path = replica.visiblePath(item->properties.identifier);
  if (!path && record.parent) {
    path = *record.parent == fp::ItemIdentifier::rootContainer() ? std::vector<std::string>{}
                                                                 : replica.visiblePath(*record.parent);
    if (path) path->push_back(checkedComponent(record.name));
  }
  if (!path || path->empty()) {
    return checkedComponent(record.name.empty() ? file.filename().string() : record.name);
  }
  std::filesystem::path relative;
  for (const std::string& component : *path) relative /= component;
  return relative;
}

bool DomainView::keepsCache(const ReplicaItem& item, bool wasDownloaded) {
  const Bytes version = item.properties.version ? item.properties.version->content : Bytes();
  std::lock_guard lock(mutex_);
  auto [it, added] = servedVersions_.try_emplace(item.properties.identifier, version);
  const bool same = !added && it->second == version;
  it->second = version;
  return wasDownloaded && same;
}

std::optional<std::int64_t> DomainView::parentRowOf(const fp::ItemIdentifier& parent) {
  if (parent == fp::ItemIdentifier::rootContainer() || parent == fp::ItemIdentifier::trashContainer()) {
    return std::nullopt;
  }
  const std::optional<ReplicaItem> folder = domain_->replica().item(parent);
  if (!folder) throw fp::Error(fp::Error::noSuchItem);
  return folder->row;
}

std::optional<fp::Capabilities> DomainView::rootCapabilities(std::stop_token stop) {
  if (const std::optional<fp::Capabilities> known = knownRootCapabilities()) return known;
  std::optional<fp::Capabilities> asked;
  try {
    // Outside the lock: in a single workspace's domain the extension may ask the service.
    asked = domain_->capabilitiesOf(fp::ItemIdentifier::rootContainer(), std::move(stop));
  } catch (const std::exception& error) {
    logger().info("The root folder's rights are not known yet: %{public}s", {error.what()});
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  rootCapabilities_ = asked;
  return asked;
}

std::optional<fp::Capabilities> DomainView::knownRootCapabilities() const {
  std::lock_guard lock(mutex_);
  return rootCapabilities_;
}

void DomainView::renameDraft(const std::string& from, const std::string& to, const fp::ItemIdentifier& parent,
                             const std::string& name, std::optional<std::int64_t> row) {
  const std::optional<std::int64_t> parentRow = parentRowOf(parent);
  std::lock_guard lock(mutex_);
  if (from == to) return;
  if (auto replaced = drafts_.extract(to)) {
    std::lock_guard draftLock(replaced.mapped()->mutex);
    replaced.mapped()->unlinked = true;
  }
  auto node = drafts_.extract(from);
  if (node.empty()) return;
  node.key() = to;
  std::lock_guard draftLock(node.mapped()->mutex);
  Draft& draft = *node.mapped();
  if (row) {
    draft.row = row;
    draft.serial.reset();
    draft.changed = true;  // its contents become the item's at the next commit
  }
  draft.parent = parent;
  draft.parentRow = parentRow;
  draft.name = name;
  try {
    recordDraft(draft, RecordSync::durable);
  } catch (const std::exception& error) {
    logger().error("A renamed draft cannot be recorded: %{public}s", {error.what()});
  }
  drafts_.insert(std::move(node));
}

void DomainView::unlinkDraft(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto node = drafts_.extract(path);
  if (node.empty()) return;
  std::lock_guard draftLock(node.mapped()->mutex);
  node.mapped()->unlinked = true;
}

void DomainView::redirectDraft(const std::string& path, const ReplicaItem& from, const ReplicaItem& to) {
  std::lock_guard lock(mutex_);
  const auto it = drafts_.find(path);
  if (it == drafts_.end()) return;
  Draft& draft = *it->second;
  std::lock_guard draftLock(draft.mutex);
  if (draft.row != from.row) return;
  draft.row = to.row;
  if (draft.serial == from.changeSerial) {
    draft.serial = to.changeSerial;  // `to` holds what it committed: settled as `to`'s change
  } else {
    draft.serial.reset();
    draft.changed = true;  // committed since `to` took the contents: the next commit brings the rest
  }
  try {
    recordDraft(draft, RecordSync::durable);
  } catch (const std::exception& error) {
    logger().error("A redirected draft cannot be recorded: %{public}s", {error.what()});
  }
}

void DomainView::discardDraftsOf(std::int64_t row) {
  std::lock_guard lock(settling_);
  std::set<std::filesystem::path> open;
  {
    std::lock_guard viewLock(mutex_);
    for (const auto& [path, draft] : drafts_) open.insert(draft->file);
  }
  for (const std::filesystem::path& record : draftRecordsIn(domain_->replica().temporaryDirectory())) {
    const std::filesystem::path file = draftOf(record);
    if (open.contains(file)) continue;
    try {
      if (readRecord(record).row == row) removeDraftFiles(file);
    } catch (const std::exception&) {
    }
  }
}

std::vector<std::string> DomainView::newFilesIn(const std::string& folder) {
  const std::string prefix = folder == "/" ? "/" : folder + "/";
  std::vector<std::string> names;
  std::lock_guard lock(mutex_);
  for (const auto& [path, draft] : drafts_) {
    if (!path.starts_with(prefix) || path.find('/', prefix.size()) != std::string::npos) continue;
    std::lock_guard draftLock(draft->mutex);
    if (!draft->row) names.push_back(path.substr(prefix.size()));
  }
  return names;
}

std::uint64_t DomainView::freeBytesForDrafts() const {
  struct statvfs disk {};
  if (::statvfs(domain_->replica().temporaryDirectory().c_str(), &disk) != 0) throw POSIXError(errno);
  return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
}

bool DomainView::hasDraftsBelow(const std::string& folder) {
  const std::string prefix = folder + "/";
  std::lock_guard lock(mutex_);
  const auto it = drafts_.lower_bound(prefix);
  return it != drafts_.end() && it->first.starts_with(prefix);
}

void DomainView::recordDraft(const Draft& draft, RecordSync sync, int dataFd) {
  DraftRecord record{.row = draft.row, .parentRow = draft.parentRow, .size = draft.size, .serial = draft.serial};
  if (!draft.parent.rawValue().empty()) {
    record.parent = draft.parent;
    record.name = draft.name;
  }
  const bool digested = dataFd >= 0 && draft.size && *draft.size <= kDigestedDraft;
  if (digested) record.sha256 = digestOf(dataFd, *draft.size, draft.file);
  StagedRecord staged(recordOf(draft.file), draftRecordText(record));
  // The folder's sync also makes the draft's own name durable: both live in the temporary folder.
  const std::filesystem::path folder = draft.file.parent_path();
  if (digested) {
    // The record goes in place first and the draft's data, the record's
    // bytes and the folder are synced side by side: one round of syncs. A
    // power cut in between may keep the record without the data it names;
    // its digest then tells a start not to trust the draft.
    staged.install();
    auto recordSynced = std::async(std::launch::async, [&staged] { staged.sync(); });
    auto folderSynced = std::async(std::launch::async, [&folder] { syncFolder(folder); });
    const int dataSynced = ::fsync(dataFd) == 0 ? 0 : errno;
    recordSynced.get();
    folderSynced.get();
    if (dataSynced != 0) throw POSIXError(dataSynced, draft.file.string());
    return;
  }
  if (dataFd >= 0) {
    // The data and the record's bytes are synced side by side: neither is
    // under the record's name before both are on disk, so the record never
    // promises data that a power cut could take.
    auto recordSynced = std::async(std::launch::async, [&staged] { staged.sync(); });
    const int dataSynced = ::fsync(dataFd) == 0 ? 0 : errno;
    recordSynced.get();
    if (dataSynced != 0) throw POSIXError(dataSynced, draft.file.string());
  } else if (sync == RecordSync::durable) {
    staged.sync();
  }
  staged.install();
  if (sync == RecordSync::durable) syncFolder(folder);
}

}  // namespace vantrel::host
