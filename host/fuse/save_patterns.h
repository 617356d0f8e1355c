// SavePatterns: the saves that replace a file by a new one and must keep the
// item's identity on the service (its shares, links and history).
//
// An editor that keeps a backup while it saves (vim's default) renames the
// file away ("plan.txt" -> "plan.txt~"), creates and writes a new file at its
// name, then removes the renamed original. Seen one call at a time, that is a
// move, a creation and a deletion: a new item. The view recognises the whole
// of it, and only it, when the backup is removed:
// - the rename was made through the view, within one folder, of a file;
// - the item has not changed since (its change serial is the one the rename
//   left, and it is still at the name it was renamed to);
// - the file at its old name was created through the view after the rename
//   (not moved or renamed there, nor created and removed again since);
// - the removal is of that very item, at the name the rename gave it.
// Then the original item takes the new file's contents and attributes and
// its old name back, and the new file goes: a creation not sent yet is never
// sent, one sent already is removed on the service before the original is
// renamed back. A user's "mv a a.old; echo new > a; rm a.old" is the same
// pattern and merges the same way; "mv a b; echo new > a" keeps two items.
//
// What is noted lives in memory only: after a restart a save in progress
// ends as separate changes. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vantrel::host {

class DomainView;
struct ReplicaItem;

class SavePatterns {
 public:
  // `item` (as the rename left it) was renamed from `from` to `to`, paths below the mount.
  void renamed(const ReplicaItem& item, const std::string& from, const std::string& to);
  // A new file was created at `path`.
  void created(const std::string& path);
  // What was at `path` left it (renamed away, replaced or removed).
  void left(const std::string& path);
  // The name `item` had before a rename that the removal of `item` at `path`
  // completes as a save (see above); none when it does not. The note is used up.
  std::optional<std::string> savedOver(const ReplicaItem& item, const std::string& path);

 private:
  struct Renamed {
    std::string from;            // the old path, where the new file is written
    std::string to;              // the path the rename gave the item
    std::int64_t serial = 0;     // the item's change serial after the rename
    bool recreated = false;      // a new file was created at `from` since, and is still there
  };
  std::mutex mutex_;
  std::map<std::int64_t, Renamed> renamed_;  // by the item's row
};

// Completes the save that removing `item` at `path` ends, when it is one:
// returns true once the original item holds the new file's contents at its
// old name and the new file is gone; false (changing nothing) when the
// removal is an ordinary one. Throws the errors of recording the change.
bool completeSave(DomainView& view, const ReplicaItem& item, const std::string& path);

}  // namespace vantrel::host
