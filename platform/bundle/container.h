// App-group containers: the one folder per application group that the
// application and its extension share.
//
// A container is "<root>/<group>", where the root is $XDG_DATA_HOME, else
// "$HOME/.local/share". Everything the two programs share lives inside it, so
// it is created private (0700): nothing else on the machine keeps other users out.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::bundle {

class ContainerLocator {
 public:
  // Looks up an environment variable; none when it is not set.
  using Environment = std::function<std::optional<std::string>(const std::string& name)>;

  // The process environment.
  static std::optional<std::string> processEnvironment(const std::string& name);

  // The root from the environment: $XDG_DATA_HOME when it is set to an
  // absolute path, else "$HOME/.local/share" when $HOME is an absolute path,
  // else no root (and so no container for any group).
  static ContainerLocator fromEnvironment(const Environment& environment = processEnvironment);

  // Containers directly under `root`; none at all when `root` is none.
  explicit ContainerLocator(std::optional<std::filesystem::path> root);

  const std::optional<std::filesystem::path>& root() const noexcept { return root_; }

  // The container of `group`: "<root>/<group>". None when there is no root or
  // `group` is not a safe path component. Only computes the path; nothing is
  // created (see createPrivateDirectories).
  std::optional<std::filesystem::path> containerURL(std::string_view group) const;

 private:
  std::optional<std::filesystem::path> root_;  // absolute, or none
};

// True when `group` names exactly one folder inside the root: not empty, not
// "." or "..", without "/" or NUL.
bool isSafeGroupIdentifier(std::string_view group) noexcept;

// Creates `path` and every missing folder above it with mode 0700 (less the
// umask); folders that already exist are left as they are. Throws POSIXError
// when a component exists but is not a folder (ENOTDIR) or cannot be created
// (EACCES, EROFS, ...).
void createPrivateDirectories(const std::filesystem::path& path);

}  // namespace vantrel::bundle
