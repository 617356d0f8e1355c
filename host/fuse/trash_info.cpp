#include "host/fuse/trash_info.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/base/atomic_file.h"
#include "platform/base/error.h"
#include "platform/base/percent_encode.h"

namespace vantrel::host {
namespace {

std::string record(const std::string& name) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + percentEncode(name) + "\nDeletionDate=" + date + "\n";
}

}  // namespace

std::filesystem::path trashInfoFolder(DomainHost& domain) {
  const std::filesystem::path folder = domain.replica().folder() / "trash-info";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw POSIXError(errno, folder.string());
  return folder;
}

std::filesystem::path trashInfoFile(DomainHost& domain, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") throw POSIXError(ENOENT);
  return trashInfoFolder(domain) / name;
}

void writeMissingTrashInfo(DomainHost& domain) {
  const std::filesystem::path folder = trashInfoFolder(domain);
  for (const ReplicaItem& item : domain.list(fp::ItemIdentifier::trashContainer(), {})) {
    const std::filesystem::path file = folder / (item.localName + ".trashinfo");
    std::error_code error;
    if (std::filesystem::exists(file, error)) continue;
    try {
      replaceFileAtomically(file, record(item.localName));
    } catch (const POSIXError& failure) {
      // A name near the file system's limit leaves no room for a record's
      // name: the item is listed without one, and the others still get theirs.
      if (failure.errnoValue() != ENAMETOOLONG) throw;
    }
  }
}

}  // namespace vantrel::host
