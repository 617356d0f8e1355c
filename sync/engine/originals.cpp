#include "sync/engine/originals.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "sync/client/retry.h"
#include "sync/engine/originals_staging.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {

namespace Schemas = Components::Schemas;

namespace {

bool isExpiredURL(const SyncError& error) { return error.kind() == SyncError::Case::signedURLExpired; }

// The metadata checks made before any byte is fetched.
void requireAgreement(const Schemas::Item& item, const std::string& version, const Schemas::Download& answer) {
  const bool agrees = answer.size >= 0 && answer.contentVersionId == version && item.contentVersionId &&
                      *item.contentVersionId == version && (!item.size || *item.size == answer.size);
  if (!agrees) throw SyncError::integrity();
}

// Throws CocoaError 640 when the file system of the open file `fd` has no
// room for `size` more bytes.
void requireRoom(int fd, std::int64_t size) {
  struct statvfs disk {};
  if (::fstatvfs(fd, &disk) != 0) throw POSIXError(errno, "fstatvfs");
  const std::uint64_t unit = disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize;
  if (unit == 0) return;  // a file system that reports no block size tells nothing of its room
  const std::uint64_t blocks = disk.f_bavail;
  const std::uint64_t free = blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
  if (static_cast<std::uint64_t>(size) > free) throw outOfSpaceError();
}

// Moves `from` to `to`, failing when `to` exists.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) throw POSIXError(errno, "rename");
  // A file system without RENAME_NOREPLACE: link() refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) throw POSIXError(errno, "link");
  removeIfPresent(from);
}

// The download's temporary file in the destination's folder: created new
// and locked (createLockedFile) under a hidden unique name, removed unless
// moved into place. The temporaries that killed downloads left in that
// folder are swept first.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& destination) : file_(create(destination)) {}
  ~TemporaryFile() {
    if (!moved_) removeIfPresent(file_.path);  // still locked: the descriptor closes after
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const noexcept { return file_.fd.get(); }

  // Syncs the contents, then renames the file to `destination`: a power loss
  // never leaves a destination whose name arrived without its bytes. The
  // lock is let go only with the object, after the rename.
  void moveTo(const std::filesystem::path& destination) {
    if (::fdatasync(fd()) != 0) throw POSIXError(errno, "fdatasync");
    moveWithoutReplacing(file_.path, destination);
    moved_ = true;
  }

 private:
  static LockedFile create(const std::filesystem::path& destination) {
    const std::filesystem::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
    sweepLeftovers(folder, kDownloadPrefix);
    return createLockedFile(folder, kDownloadPrefix);
  }

  LockedFile file_;  // open for writing and locked until the object goes
  bool moved_ = false;
};

}  // namespace

void UploadProgress::didSend(std::int64_t total) {
  std::lock_guard lock(mutex_);
  if (finished_ || total <= sent_) return;
  sent_ = total;
  report_(total);
}

void UploadProgress::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
}

void DownloadProgress::didReceive(std::int64_t received, int status) const {
  if (expectedBytes_ < 1 || received <= 0 || status < 200 || status > 299) return;
  report_(std::min(received, expectedBytes_), expectedBytes_);
}

Originals::Originals(Settings settings, SyncAPI api, std::string workspace,
                     std::shared_ptr<const StorageTransport> transport, const EngineTestHooks* hooks)
    : settings_(std::move(settings)),
      api_(std::move(api)),
      workspace_(std::move(workspace)),
      transport_(std::move(transport)),
      hooks_(hooks) {
  if (!transport_) throw std::invalid_argument("Originals needs a storage transport");
}

void Originals::checkResponse(std::optional<int> status) {
  if (!status) throw SyncError::invalidResponse("Original storage returned an invalid response.");
  const int code = *status;
  if (code == 401 || code == 403) throw SyncError::signedURLExpired();
  if (code >= 200 && code <= 299) return;
  if (code < 500) throw SyncError::invalidResponse("Original storage returned HTTP " + std::to_string(code) + ".");
  throw SyncError::api(code, SyncError::ServiceCode::temporary_failure, "Original storage temporarily unavailable.");
}

void Originals::download(const Schemas::Item& item, const std::string& version,
                         const std::filesystem::path& destination, const DownloadCallback& onProgress,
                         std::stop_token stop) const {
  for (bool refetched = false;; refetched = true) {
    try {
      return downloadOnce(item, version, destination, onProgress, stop);
    } catch (const SyncError& error) {
      if (!isExpiredURL(error) || refetched) throw;
    }
  }
}

void Originals::downloadOnce(const Schemas::Item& item, const std::string& version,
                             const std::filesystem::path& destination, const DownloadCallback& onProgress,
                             std::stop_token stop) const {
  const bool trashed = item.trashRootId.has_value();
  const Schemas::Download answer = api_.download(workspace_, item.id, version, trashed, stop);
  requireAgreement(item, version, answer);
  const Url url = Settings::storageURL(answer.url);
  std::optional<DownloadProgress> progress;
  if (onProgress) progress.emplace(answer.size, onProgress);

  TemporaryFile temporary(destination);
  requireRoom(temporary.fd(), answer.size);
  Sha256 digest;
  StorageTransport::Sink sink{.fd = temporary.fd(), .digest = &digest, .limit = answer.size, .onReceived = {}};
  if (progress) sink.onReceived = [&progress](std::int64_t received, int status) { progress->didReceive(received, status); };
  const StorageReply reply = transport_->get(url, sink, stop);
  reach(kDownloadTempWritten);
  checkResponse(reply.status);
  if (reply.exceededLimit || reply.bytes != answer.size || digest.finishHex() != answer.sha256) {
    throw SyncError::integrity();
  }
  temporary.moveTo(destination);
}

void Originals::uploadPart(std::span<const char> bytes, const std::string& uploadID, std::int64_t partNumber,
                           const PartCallback& onProgress, const PartURLRequest& partURL,
                           std::stop_token stop) const {
  std::optional<UploadProgress> progress;
  if (onProgress) progress.emplace(onProgress);
  std::function<void(std::int64_t)> onSent;
  if (progress) onSent = [&progress](std::int64_t sent) { progress->didSend(sent); };
  const auto finish = [&progress] {
    if (progress) progress->finish();
  };
  for (bool refetched = false;; refetched = true) {
    try {
      const Schemas::PartURL answer = partURL(uploadID, partNumber, stop);
      const Url url = Settings::storageURL(answer.url);
      checkResponse(transport_->put(url, bytes, onSent, stop).status);
      finish();
      return;
    } catch (const SyncError& error) {
      if (isExpiredURL(error) && !refetched) continue;
      finish();
      throw;
    } catch (...) {
      finish();
      throw;
    }
  }
}

}  // namespace vantrel
