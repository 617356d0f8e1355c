/*
 * Keeps one small text record per item in a domain's trash, in a folder beside the replica's data.
 * Writing and removing both derive the file name from the item's local name through the same
 * function, so a record can be found again without an index. The folder is created on first use by
 * whichever call needs it.
 */
#include "host/fuse/trash_info.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/base/atomic_file.h"
#include "platform/base/error.h"
#include "platform/base/percent_encode.h"
#include "platform/base/uuid.h"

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

constexpr std::string_view kSuffix = ".trashinfo";
constexpr std::size_t kMaxNameBytes = 255;

// FNV-1a: a short, stable tag of a name (not a secret, only a distinction).
std::uint32_t nameHash(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (const char byte : name) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 16777619u;
  }
  return hash;
}

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string trashInfoName(const std::string& localName) {
  // The suffix takes 10 bytes, so names of up to 245 bytes are kept whole.
  if (localName.size() + kSuffix.size() <= kMaxNameBytes) return localName + std::string(kSuffix);
  char tag[16];
  std::snprintf(tag, sizeof tag, "~%08x", nameHash(localName));
  // 255 - 10 - 9 for the tag leaves 236 bytes of the name. The tag hashes the whole name, so long
  // names that differ only after the cut still get different records, barring a hash collision.
  std::size_t keep = kMaxNameBytes - kSuffix.size() - std::string_view(tag).size();
  // Never split a UTF-8 sequence (a run of stray continuation bytes is cut anywhere).
  for (std::size_t back = 0; back < 3 && keep > 0 && isContinuationByte(localName[keep]); ++back) --keep;
  if (isContinuationByte(localName[keep])) keep = kMaxNameBytes - kSuffix.size() - std::string_view(tag).size();
  return localName.substr(0, keep) + tag + std::string(kSuffix);
}

bool isTrashInfoName(const std::string& name) { return name.size() > kSuffix.size() && name.ends_with(kSuffix); }

std::filesystem::path trashInfoFolder(DomainHost& domain) {
  const std::filesystem::path folder = domain.replica().folder() / "trash-info";
  // An existing folder is no error, so every caller can ask for it freely.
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
    const std::filesystem::path file = folder / trashInfoName(item.localName);
    std::error_code error;
    // An existing record is left alone: rewriting it would lose its origin and deletion date.
    if (std::filesystem::exists(file, error)) continue;
    // Written whole under a short name first: the temporary name of an
    // atomic replacement adds to the record's name, which may be 255 bytes.
    const std::filesystem::path written = folder / (".new-" + Uuid::random().wire());
    replaceFileAtomically(written, record(item.localName));
    if (::rename(written.c_str(), file.c_str()) != 0) {
      // Saved first, since removing the temporary file may change errno.
      const int error = errno;
      std::remove(written.c_str());
      throw POSIXError(error, file.string());
    }
  }
}

void removeTrashInfo(DomainHost& domain, const std::string& localName) {
  const std::filesystem::path file = trashInfoFolder(domain) / trashInfoName(localName);
  // A missing record counts as removed, so the call can be repeated.
  if (std::remove(file.c_str()) != 0 && errno != ENOENT) throw POSIXError(errno, file.string());
}

}  // namespace vantrel::host
