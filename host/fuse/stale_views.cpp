/*
 * Finds views in the text of the mount table, keeps those of the view's type at or below a given
 * root, and takes each one down. Paths are compared as strings only, so choosing a mount never
 * touches its folder, which could block. For each match the connection is aborted before the mount
 * is detached, and a mount that resists is logged while the rest go on.
 */
#include "host/fuse/stale_views.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "platform/base/atomic_file.h"
#include "platform/log/logger.h"

extern char** environ;

namespace vantrel::host {
namespace {

const log::Logger& logger() {
  // Never deleted, so it can still be used while other statics are destroyed at exit.
  static const log::Logger* instance = new log::Logger("com.vantrel.host", "view");
  return *instance;
}

// A mountinfo field with its octal escapes ("\040" for a space) undone.
std::string unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands. "\040" gives (0 <<
    // 6) | (4 << 3) | 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool atOrBelow(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::string p = path.lexically_normal().string();
  std::string r = root.lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // The character after the root must be a slash, or "/mnt/ab" would count as below "/mnt/a". The
  // root "/" is exempt because it already ends in one.
  return p == r || (p.size() > r.size() && p.starts_with(r) && (r == "/" || p[r.size()] == '/'));
}

void abortConnection(unsigned minor) {
  const std::string control = "/sys/fs/fuse/connections/" + std::to_string(minor) + "/abort";
  const int fd = ::open(control.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;  // no control file system, or not ours: the lazy detach still frees the folder
  [[maybe_unused]] const ssize_t written = ::write(fd, "1", 1);
  ::close(fd);
}

bool detach(const std::filesystem::path& mountPoint) {
  // UMOUNT_NOFOLLOW refuses a mount point that is a symbolic link. When the call fails, as it does
  // without the privilege to unmount, the fusermount3 helper is tried.
  if (::umount2(mountPoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) return true;
  const char* argv[] = {"fusermount3", "-u", "-z", mountPoint.c_str(), nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(const std::string& text) {
  std::vector<MountEntry> entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // "<id> <parent> <major>:<minor> <root> <mount point> <options> [optional fields] - <type> <source> <options>"
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
    std::string field;
    // Optional fields vary in number, so they are skipped up to the "-". A line without one ends
    // the loop on another word and is dropped below.
    while (fields >> field && field != "-") {
    }
    std::string type;
    if (field != "-" || !(fields >> type)) continue;
    const std::size_t colon = device.find(':');
    if (colon == std::string::npos) continue;
    MountEntry entry;
    try {
      entry.minor = static_cast<unsigned>(std::stoul(device.substr(colon + 1)));
    } catch (const std::exception&) {
      continue;
    }
    entry.mountPoint = unescaped(mountPoint);
    entry.type = unescaped(type);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::filesystem::path> detachStaleViews(const std::filesystem::path& root) {
  std::vector<MountEntry> stale;
  try {
    for (MountEntry& entry : parseMountInfo(readFileIfExists("/proc/self/mountinfo").value_or(""))) {
      if (entry.type == "fuse.vantrel" && atOrBelow(entry.mountPoint, root)) stale.push_back(std::move(entry));
    }
  } catch (const std::exception& error) {
    logger().error("The mount table cannot be read: %{public}s", {error.what()});
    return {};
  }
  // Deepest first, and the latest of views stacked on one folder first.
  std::ranges::reverse(stale);  // the table lists mounts in the order they were made
  // A mount inside another has the longer path, so sorting by length puts it first. Stability
  // keeps the reversed order among equals: "/v", "/v/a", "/v" mounted in turn are detached as
  // "/v/a", the second "/v", the first "/v".
  std::ranges::stable_sort(stale, std::greater<>(), [](const MountEntry& entry) { return entry.mountPoint.native().size(); });
  std::vector<std::filesystem::path> detached;
  for (const MountEntry& entry : stale) {
    abortConnection(entry.minor);
    if (detach(entry.mountPoint)) {
      logger().notice("Detached the view a stopped host left at %{private}s", {entry.mountPoint.string()});
      detached.push_back(entry.mountPoint);
    } else {
      logger().error("The view a stopped host left at %{private}s cannot be detached", {entry.mountPoint.string()});
    }
  }
  return detached;
}

}  // namespace vantrel::host
