#include "sync/account/shared_files.h"

#include <filesystem>
#include <system_error>

namespace vantrel {

ProcessLock catalogLock(const Settings& settings) {
  return ProcessLock(settings.directory() / kCatalogLockFile);
}

bool signOutPending(const Settings& settings) {
  // An error other than the marker's absence (ELOOP, EACCES, EIO) leaves
  // the question open; reading tokens then could undo a sign-out.
  std::error_code error;
  const bool exists = std::filesystem::exists(settings.directory() / kSignOutMarkerFile, error);
  return exists || error;
}

}  // namespace vantrel
