/*
 * Works out where a group's shared folder lies and creates folders privately. fromEnvironment
 * picks an absolute root, containerURL appends one checked group name without touching the disk,
 * and createPrivateDirectories builds a path from the top down. Creation accepts folders that
 * already exist, even ones that appear while it runs; other failures become a POSIXError with the
 * errno and the prefix that failed.
 */
#include "platform/bundle/container.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/base/error.h"

namespace vantrel::bundle {
namespace {

std::optional<std::filesystem::path> absolutePath(const std::optional<std::string>& value) {
  // The empty test has to come before front(), which is undefined on an empty string.
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

// Follows symbolic links: a container root may well be one.
bool isDirectory(const std::filesystem::path& path, int& error) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    error = errno;
    return false;
  }
  // error tells the caller why the answer is false: ENOTDIR for something else under that name, or
  // stat's own errno, such as ENOENT for nothing there.
  error = S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
  return error == 0;
}

void createPrivateDirectory(const std::filesystem::path& path) {
  int error = 0;
  if (isDirectory(path, error)) return;
  if (error != ENOENT) throw POSIXError(error, path.string());
  if (::mkdir(path.c_str(), 0700) == 0) return;
  error = errno;
  // Another process may have created it in the meantime.
  if (error == EEXIST && isDirectory(path, error)) return;
  // error is mkdir's errno or, after EEXIST, the result of the second look: ENOTDIR when a file
  // took the name.
  throw POSIXError(error, path.string());
}

}  // namespace

std::optional<std::string> ContainerLocator::processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

ContainerLocator ContainerLocator::fromEnvironment(const Environment& environment) {
  if (auto data = absolutePath(environment("XDG_DATA_HOME"))) return ContainerLocator(std::move(data));
  if (auto home = absolutePath(environment("HOME"))) {
    return ContainerLocator(*home / ".local" / "share");
  }
  return ContainerLocator(std::nullopt);
}

ContainerLocator::ContainerLocator(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}

std::optional<std::filesystem::path> ContainerLocator::containerURL(std::string_view group) const {
  // Joining an absolute name would discard the root ("/data" / "/etc" is "/etc") and ".." would
  // climb out of it, so the check comes before the join.
  if (!root_ || !isSafeGroupIdentifier(group)) return std::nullopt;
  return *root_ / group;
}

bool isSafeGroupIdentifier(std::string_view group) noexcept {
  return !group.empty() && group != "." && group != ".." &&
         group.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

void createPrivateDirectories(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  // "/a/b" is visited as "/", "/a", "/a/b", so each parent exists before its child. Normalising
  // first folds "x/.." away, so no stray "x" is created.
  for (const auto& component : path.lexically_normal()) {
    if (component.empty()) continue;  // the empty name after a trailing "/"
    prefix /= component;
    createPrivateDirectory(prefix);
  }
}

}  // namespace vantrel::bundle
