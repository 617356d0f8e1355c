#include "host/fuse/trash_info.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include "platform/base/atomic_file.h"
#include "platform/base/error.h"

namespace vantrel::host {
namespace {

// A path component as the record's Path key wants it: URL-escaped.
std::string escaped(const std::string& name) {
  std::string out;
  for (const unsigned char c : name) {
    if (std::isalnum(c) != 0 || std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string record(const std::string& name) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + escaped(name) + "\nDeletionDate=" + date + "\n";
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
    if (!std::filesystem::exists(file, error)) replaceFileAtomically(file, record(item.localName));
  }
}

}  // namespace vantrel::host
