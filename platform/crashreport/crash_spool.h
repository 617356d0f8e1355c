// The spool folder of crash reporting: reports waiting to be sent.
//
// Holds crash records written by the fatal-signal handlers ("<time>-<pid>.crash",
// "<...>.partial" while being written) and captured events already turned into
// their wire form ("<time>-<pid>-<n>.event"). Names start with the time, so
// name order is age order. The folder is private to the user (0700), every
// file 0600.
//
// Several processes may send from one spool at once: a file is claimed with
// an open-file-description lock before it is read, and removed while still
// claimed, so each report is sent by one process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::crashreport {

class CrashSpool {
 public:
  enum class Kind { crash, event };

  explicit CrashSpool(std::filesystem::path directory) : directory_(std::move(directory)) {}

  const std::filesystem::path& directory() const noexcept { return directory_; }

  // Creates the folder and missing parents (0700) and makes the folder itself
  // 0700 when it existed with other permissions. Throws POSIXError, also
  // when the path exists but is no folder or is a symbolic link.
  void prepare() const;

  // Adds one event's wire form as a new ".event" file, written atomically.
  // Throws POSIXError.
  void addEvent(const std::string& body) const;

  // The pending reports, oldest first. Removes ".partial" files older than
  // an hour on the way (a handler that never finished). Throws POSIXError
  // when the folder cannot be read.
  std::vector<std::filesystem::path> pending() const;

  // Removes all but the newest `keep` pending reports.
  void prune(std::size_t keep) const;

  static Kind kindOf(const std::filesystem::path& file);

 private:
  std::filesystem::path directory_;
};

// One pending report, claimed by this process while the value lives.
class ClaimedReport {
 public:
  // Claims `file`; none when another process holds it or it is gone. A file
  // larger than 8 MiB is removed and not claimed.
  static std::optional<ClaimedReport> claim(const std::filesystem::path& file);

  ClaimedReport(ClaimedReport&& other) noexcept;
  ClaimedReport& operator=(ClaimedReport&&) = delete;
  ~ClaimedReport();

  const std::string& contents() const noexcept { return contents_; }
  // Deletes the file while it is still claimed.
  void remove();

 private:
  ClaimedReport(std::filesystem::path file, int fd, std::string contents);

  std::filesystem::path file_;
  int fd_ = -1;  // holds the lock
  std::string contents_;
};

}  // namespace vantrel::crashreport
