/*
 * Keeps unsent reports as files in one private folder and hands them out to one sender at a time.
 * addEvent writes under a ".partial" name and renames the file when it is complete, so pending,
 * which lists finished names by age, does not show half-written ones. A sender passes a listed
 * file to ClaimedReport::claim, which locks and reads it, and calls remove while the claim lasts.
 * Processes share nothing but the folder: names, link counts and file locks carry the
 * coordination.
 */
#include "platform/crashreport/crash_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "platform/base/error.h"
#include "platform/bundle/container.h"

namespace vantrel::crashreport {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLargestReport = 8 * 1024 * 1024;

bool isPending(const fs::path& file) {
  const std::string extension = file.extension().string();
  return extension == ".crash" || extension == ".event";
}

// write may take just part of the body, so it is repeated from where it stopped.
void writeAll(int fd, const std::string& body) {
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t written = ::write(fd, body.data() + done, body.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw POSIXError(errno, "write crash report");
    done += static_cast<std::size_t>(written);
  }
}

// The nanoseconds are padded to nine digits so that names sort by age: second 1700000000 and 5000
// ns give "1700000000000005000-<pid>-<n>". Process id and counter keep names apart that share a
// clock reading.
std::string uniqueStem() {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
  std::string fraction = std::to_string(nanoseconds);
  fraction.insert(0, 9 - fraction.size(), '0');
  return std::to_string(seconds.count()) + fraction + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter);
}

// A file whose time cannot be read does not count as stale and stays.
bool isStalePartial(const fs::directory_entry& entry) {
  if (entry.path().extension() != ".partial") return false;
  std::error_code error;
  const auto written = fs::last_write_time(entry.path(), error);
  return !error && fs::file_time_type::clock::now() - written > std::chrono::hours(1);
}

}  // namespace

void CrashSpool::prepare() const {
  bundle::createPrivateDirectories(directory_);
  // lstat looks at the path itself, so a symbolic link shows up as a link and is refused below.
  struct stat status {};
  if (::lstat(directory_.c_str(), &status) != 0) throw POSIXError(errno, directory_.string());
  if (!S_ISDIR(status.st_mode)) throw POSIXError(ENOTDIR, directory_.string());
  if ((status.st_mode & 07777) != 0700 && ::chmod(directory_.c_str(), 0700) != 0) {
    throw POSIXError(errno, directory_.string());
  }
}

void CrashSpool::addEvent(const std::string& body) const {
  const std::string stem = uniqueStem();
  const fs::path partial = directory_ / (stem + ".partial");
  // With O_EXCL a name that already exists is an error and its file is not overwritten.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw POSIXError(errno, partial.string());
  try {
    writeAll(fd, body);
    // Flushed before the rename, so that the final name does not stand for data still on its way
    // to the disk.
    if (::fsync(fd) != 0) throw POSIXError(errno, partial.string());
  } catch (...) {
    ::close(fd);
    ::unlink(partial.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(partial.c_str(), (directory_ / (stem + ".event")).c_str()) != 0) {
    // Saved first, because unlink may change errno.
    const int failure = errno;
    ::unlink(partial.c_str());
    throw POSIXError(failure, partial.string());
  }
}

std::vector<fs::path> CrashSpool::pending() const {
  std::vector<fs::path> files;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory_, error)) {
    if (isStalePartial(entry)) {
      fs::remove(entry.path(), error);
    } else if (isPending(entry.path()) && entry.is_regular_file(error)) {
      files.push_back(entry.path());
    }
  }
  if (error) throw POSIXError(error.value(), directory_.string());
  // Directory order is arbitrary. Text order matches age while the seconds have the same number of
  // digits.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return files;
}

void CrashSpool::prune(std::size_t keep) const {
  const std::vector<fs::path> files = pending();
  if (files.size() <= keep) return;
  std::error_code ignored;
  // Of five files with keep 2, indexes 0 to 2 go, the oldest. The early return above keeps the
  // subtraction from wrapping below zero.
  for (std::size_t i = 0; i < files.size() - keep; ++i) fs::remove(files[i], ignored);
}

CrashSpool::Kind CrashSpool::kindOf(const fs::path& file) {
  return file.extension() == ".crash" ? Kind::crash : Kind::event;
}

// --- ClaimedReport -------------------------------------------------------------

std::optional<ClaimedReport> ClaimedReport::claim(const fs::path& file) {
  // Opened for writing as well, though it is just read, because a write lock needs a writable
  // descriptor.
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // Zero start and length cover the whole file, and this kind of lock requires l_pid to be 0. It
  // belongs to this one open, so a second claim fails even within the same process.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  struct stat status {};
  // Locked but unlinked: another process sent it and removed it meanwhile.
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0 || ::fstat(fd, &status) != 0 || status.st_nlink == 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (static_cast<std::size_t>(status.st_size) > kLargestReport) {
    ::unlink(file.c_str());
    ::close(fd);
    return std::nullopt;
  }
  std::string contents(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t got = ::read(fd, contents.data() + done, contents.size() - done);
    if (got < 0 && errno == EINTR) continue;
    // An error or an early end stops the loop, and the contents are cut to what was read.
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  contents.resize(done);
  return ClaimedReport(file, fd, std::move(contents));
}

ClaimedReport::ClaimedReport(fs::path file, int fd, std::string contents)
    : file_(std::move(file)), fd_(fd), contents_(std::move(contents)) {}

// The moved-from value gives up the descriptor, so one destructor closes it and the lock is not
// dropped early.
ClaimedReport::ClaimedReport(ClaimedReport&& other) noexcept
    : file_(std::move(other.file_)), fd_(std::exchange(other.fd_, -1)), contents_(std::move(other.contents_)) {}

ClaimedReport::~ClaimedReport() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor stays open, so a process that had already opened the file cannot lock it until
// the link count is zero.
void ClaimedReport::remove() { ::unlink(file_.c_str()); }

}  // namespace vantrel::crashreport
