// "Pending Originals": the private folder of a workspace in which the
// contents of an upload are frozen before anything goes to the service, and
// the names used there and for conflict copies.
//
// The folder holds two kinds of file, each created 0600 and never opened
// through a symbolic link:
//   ".staging-<uuid>"          a copy of a source file being prepared;
//   "<intent key> -- <name>"   an upload's snapshot, read by every transfer of
//                              that upload until it is published (the intent
//                              key alone when that name would take 256 or
//                              more UTF-8 bytes).
//
// Temporary files (staged copies here, downloads beside their destination)
// are locked by their writer from creation until they are renamed or
// removed. One that nobody holds locked was left by a process that died
// while writing it: sweepLeftovers removes those. Snapshots are never swept:
// their journal entries still need them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/file_descriptor.h"
#include "sync/engine/manifest.h"

namespace vantrel {

inline constexpr std::string_view kPendingOriginalsFolder = "Pending Originals";

// The largest file an upload accepts: 50 GiB.
inline constexpr std::int64_t kMaximumUploadSize = 53'687'091'200;

// Cocoa codes of the staging refusals, thrown with empty user info.
inline constexpr std::int64_t kFileWriteOutOfSpace = 640;
inline constexpr std::int64_t kFeatureUnsupported = 3328;

// The CocoaError 640 of a file that does not fit: "The file couldn't be saved
// because there isn't enough space."
CocoaError outOfSpaceError();

inline constexpr std::string_view kStagingPrefix = ".staging-";
inline constexpr std::string_view kDownloadPrefix = ".vantrel-download-";

// A private copy of a source file and its manifest. The copy stays open and
// locked while the value lives, also once renamed to its snapshot, so no
// sweep takes it for a leftover while its upload waits for a lock.
struct StagedCopy {
  std::filesystem::path url;
  Manifest manifest;
  FileDescriptor lock{-1};  // the copy, open and locked
};

// A new temporary file, open for writing and locked while `fd` stays open.
struct LockedFile {
  std::filesystem::path path;
  FileDescriptor fd{-1};
};

// Creates "<folder>/<prefix><fresh uuid>" (O_EXCL, 0600, never through a
// link) and locks it (flock, exclusive). When a sweep removed the new file
// before it was locked, another name is tried. Throws POSIXError.
LockedFile createLockedFile(const std::filesystem::path& folder, std::string_view prefix);

// Removes the regular files of `folder` named with `prefix` that nobody
// holds locked; never waits for a lock, and leaves a file alone that was
// renamed meanwhile. A missing folder holds nothing. Failures are logged with
// reportCleanupFailure and otherwise ignored; never throws.
void sweepLeftovers(const std::filesystem::path& folder, std::string_view prefix) noexcept;

// Copies `source` into `folder` (created 0700 with its parents when missing)
// as ".staging-<fresh uuid>" and returns the copy with its manifest. Sweeps
// the staged copies that killed processes left in `folder` first.
//
// The source is opened once, without following a symbolic link, and checked
// and copied through that one descriptor, so a file swapped in after the
// check is never read. The copy is on disk (fsync) when this returns; its
// name is not, until the folder is synced (syncFolder). Throws, leaving no
// file behind:
// - CocoaError 3328 (featureUnsupported) for a symbolic link or anything
//   that is not a regular file;
// - CocoaError 640 (fileWriteOutOfSpace) for a file above kMaximumUploadSize,
//   before copying or (when it grew meanwhile) after;
// - POSIXError of a failed open, folder creation, read, write or sync;
// - CancellationError when `stop` is requested during the copy or the digest.
StagedCopy stageFile(const std::filesystem::path& folder, const std::filesystem::path& source,
                     std::stop_token stop);

// Removes the file at `url` when there is one. A failure is logged with
// reportCleanupFailure and otherwise ignored; never throws.
void removeIfPresent(const std::filesystem::path& url) noexcept;

// The snapshot's file name for an upload: `intent` + " -- " + `name`, or
// `intent` alone when that would take 256 UTF-8 bytes or more.
std::string snapshotName(std::string_view intent, std::string_view name);

// The name of a conflict copy of `name` tagged `tag`:
//   "<base> (conflict <tag>).<extension>"  when the name has an extension
//                                          and that suffix takes <= 254 bytes,
//   "<name> (conflict <tag>)"              otherwise,
// where the base (or the whole name) is cut to whole extended grapheme
// clusters so that the result stays below 256 UTF-8 bytes whenever the suffix
// alone does. The extension is the text after the last "."; a name without a
// dot, whose only dot leads ("." files) or that ends with "." has none.
std::string conflictName(std::string_view name, std::string_view tag);

}  // namespace vantrel
