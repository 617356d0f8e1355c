#include "sync/account/shared_files.h"

#include <filesystem>
#include <system_error>

namespace vantrel {

ProcessLock catalogLock(const Settings& settings) {
  return ProcessLock(settings.directory() / kCatalogLockFile);
}

bool signOutPending(const Settings& settings) {
  std::error_code error;
  return std::filesystem::exists(settings.directory() / kSignOutMarkerFile, error);
}

}  // namespace vantrel
