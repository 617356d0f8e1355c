/*
 * Clears leftovers of broken-off transfers and moves damaged files or folders out of the way
 * without deleting them. setDamagedReplicaAside ties most of it together: it renames the replica
 * first, then looks for the user's files in the renamed folder and links them into a newly named
 * preserved folder. A failed rename is thrown before anything has changed. A failure while linking
 * is only logged, because the files still lie in the set-aside folder.
 */
#include "host/start_recovery.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <system_error>

#include "host/replica/local_name.h"
#include "platform/base/error.h"
#include "platform/base/uuid.h"
#include "platform/database/database_error.h"
#include "platform/log/logger.h"

namespace vantrel::host {
namespace {

// Created at first use and never deleted, so it stays valid while other statics are destroyed at
// exit.
const log::Logger& logger() {
  static const log::Logger* instance = new log::Logger("com.vantrel.host", "recovery");
  return *instance;
}

// The lower-case UUID text the host writes, and nothing else.
bool isWireUuid(std::string_view text) {
  const std::optional<Uuid> parsed = Uuid::parse(text);
  // Comparing with wire() holds the text to that one spelling, even where parse accepts others.
  return parsed && parsed->wire() == text;
}

// Once a prefix matches, the rest of the name decides: "in-notes" is refused there. A name such as
// "draft-<uuid>" matches no prefix and fails as a whole, so drafts are kept.
bool isOwnTemporary(std::string_view name) {
  for (const std::string_view prefix : {"in-", "fetched-"}) {
    if (name.starts_with(prefix)) return isWireUuid(name.substr(prefix.size()));
  }
  return isWireUuid(name);
}

// "20261217-094512": the UTC time, for names that sort by age.
std::string utcStamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  // A stamp takes 15 characters and the terminating null, well within the buffer.
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

// The first of `base`, `base-2`, `base-3`, ... that does not exist.
std::filesystem::path unusedPath(const std::filesystem::path& base) {
  std::filesystem::path candidate = base;
  std::error_code error;
  // symlink_status does not follow links, so a dangling link also counts as a taken name.
  for (int number = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, error)); ++number) {
    // Built from `base`, not from the last candidate, so the third try is "x-3" and not "x-2-3".
    candidate = base.string() + "-" + std::to_string(number);
  }
  return candidate;
}

// A hard link of `from` at `to`, or a copy across file systems.
void linkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::create_hard_link(from, to, error);
  if (!error) return;
  // The link's error is dropped, but this overload throws, so the caller learns when the copy
  // fails too.
  std::filesystem::copy_file(from, to);
}

// The files of a set-aside replica that may be the user's unsent data, with
// the names they get in the preserved folder.
std::vector<std::pair<std::filesystem::path, std::string>> userFiles(const std::filesystem::path& replica) {
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  std::error_code error;
  // With `error` passed, a missing folder gives an empty range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(replica / "contents", error)) {
    // The prefix keeps content files apart from drafts in the one preserved folder: "contents/42"
    // becomes "item-42".
    if (entry.is_regular_file(error)) files.emplace_back(entry.path(), "item-" + entry.path().filename().string());
  }
  for (const auto& entry : std::filesystem::directory_iterator(replica / "tmp", error)) {
    const std::string name = entry.path().filename().string();
    // "draft-7" is taken, its companion "draft-7.json" is not.
    if (name.starts_with("draft-") && !name.ends_with(".json") && entry.is_regular_file(error)) {
      files.emplace_back(entry.path(), name);
    }
  }
  return files;
}

}  // namespace

std::size_t sweepTemporaries(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    // remove() would also delete an empty directory, so directories are skipped even when their
    // name matches.
    if (!isOwnTemporary(entry.path().filename().string()) || entry.is_directory(error)) continue;
    if (std::filesystem::remove(entry.path(), error)) {
      // A file that vanished in the meantime gives false without an error, and is neither counted
      // nor logged.
      ++removed;
    } else if (error) {
      logger().notice("A temporary file cannot be removed: %{public}s", {error.message()});
    }
  }
  return removed;
}

std::string preservedFolderName(const std::string& displayName, const std::string& stamp) {
  constexpr std::size_t kNumberRoom = 8;  // "-<n>" of unusedPath
  const std::string prefix = "Preserved ";
  const std::string suffix = " " + stamp;
  const std::string name = checkedComponent(displayName);
  // With a 15-byte stamp this is 8 + 10 + 16 = 34 bytes, which leaves kMaxComponentBytes - 34 for
  // the display name.
  const std::size_t fixed = kNumberRoom + prefix.size() + suffix.size();
  // The sizes are unsigned, so a plain subtraction would wrap to a huge room if a long stamp used
  // up the limit.
  const std::size_t room = fixed < kMaxComponentBytes ? kMaxComponentBytes - fixed : 0;
  return prefix + std::string(cutToFit(name, room)) + suffix;
}

bool isDamagedDatabase(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the type behind the pointer is found; `error` must not be null.
    std::rethrow_exception(error);
  } catch (const database::DatabaseError& failure) {
    return failure.resultCode() == SQLITE_NOTADB || failure.resultCode() == SQLITE_CORRUPT;
  } catch (...) {
    return false;
  }
}

std::filesystem::path setAside(const std::filesystem::path& path) {
  const std::filesystem::path target = unusedPath(path.string() + ".damaged-" + utcStamp());
  if (std::rename(path.c_str(), target.c_str()) != 0) throw POSIXError(errno, path.string());
  return target;
}

DamagedReplica setDamagedReplicaAside(const std::filesystem::path& folder, const std::filesystem::path& preservedRoot,
                                      const std::string& displayName) {
  DamagedReplica result{setAside(folder), std::nullopt};
  const auto files = userFiles(result.setAside);
  // Returning here avoids leaving an empty preserved folder.
  if (files.empty()) return result;
  try {
    const std::filesystem::path preserved =
        unusedPath(preservedRoot / preservedFolderName(displayName, utcStamp()));
    std::filesystem::create_directories(preserved);
    ::chmod(preserved.c_str(), 0700);
    // Set before the files are linked, so the result names the folder even if some of them then
    // fail.
    result.preserved = preserved;
    for (const auto& [from, name] : files) {
      // Caught per file, so that one failure does not keep the remaining files from being
      // preserved.
      try {
        linkOrCopy(from, preserved / name);
      } catch (const std::exception& failure) {
        logger().error("A file of the damaged replica was not preserved; it stays in %{public}s: %{public}s",
                       {result.setAside.string(), failure.what()});
      }
    }
  } catch (const std::exception& failure) {
    logger().error("The files of the damaged replica were not preserved; they stay in %{public}s: %{public}s",
                   {result.setAside.string(), failure.what()});
  }
  return result;
}

}  // namespace vantrel::host
