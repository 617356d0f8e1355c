/*
 * Finds the state folder, makes it private to the user and locks it against a second host.
 * preparePrivateFolder has to come before lockStateFolder, which creates the lock file but not the
 * folder around it.
 */
#include "host/state_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/error.h"
#include "platform/base/sha256.h"

namespace vantrel::host {
namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // An empty or relative value counts as unset, so the next choice is tried.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path defaultStateFolder() {
  if (auto state = absoluteVariable("XDG_STATE_HOME")) return *state / "vantrel";
  if (auto home = absoluteVariable("HOME")) return *home / ".local" / "state" / "vantrel";
  throw POSIXError(ENOENT, "Neither XDG_STATE_HOME nor HOME is set");
}

void preparePrivateFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw POSIXError(error.value(), folder.string());
  struct stat status {};
  // lstat looks at the last component itself; stat would follow a link and report the folder
  // behind it.
  if (::lstat(folder.c_str(), &status) != 0) throw POSIXError(errno, folder.string());
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    throw POSIXError(EPERM, folder.string() + " is not a folder of this user");
  }
  if ((status.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    throw POSIXError(errno, folder.string());
  }
}

std::optional<FileDescriptor> lockStateFolder(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "fileproviderd.lock";
  // An flock belongs to the open file, so without O_CLOEXEC a program started by the host could
  // inherit the descriptor and keep the lock after the host ends.
  FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throw POSIXError(errno, file.string());
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    // A signal only interrupts the attempt, so EINTR goes round again.
    if (errno != EINTR) throw POSIXError(errno, file.string());
  }
  return fd;
}

std::filesystem::path replicaFolder(const std::filesystem::path& stateFolder,
                                    std::string_view identifier) {
  // The hash has a fixed length and only hex digits, so an identifier like "../x" cannot lead out
  // of "domains".
  return stateFolder / "domains" / Sha256::hexOf(identifier);
}

}  // namespace vantrel::host
