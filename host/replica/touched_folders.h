// TouchedFolders: what a change of the replica may have changed of the
// folders' children, for those that keep a picture of them (the view's
// kernel caches).
//
// A folder is named by its row, which it keeps when its identifier is
// replaced (a creation's answer does that); the root and trash containers,
// which have no row, by kRootFolder and kTrashFolder. For each folder either
// the local names of the children that came, went or show otherwise (a
// change in place: size, contents, versions), or all of its children; a
// renamed or moved item counts by its name before and after. A writer that
// cannot tell (a report of many items, a listing, an eviction) touches
// everything.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace vantrel::host {

struct TouchedFolders {
  static constexpr std::int64_t kRootFolder = 0;
  static constexpr std::int64_t kTrashFolder = -1;

  bool everything = false;
  std::set<std::int64_t> whole;                          // folders all of whose children count
  std::map<std::int64_t, std::set<std::string>> names;  // by folder not in `whole`: the children's local names

  static TouchedFolders all() {
    TouchedFolders touched;
    touched.everything = true;
    return touched;
  }

  bool empty() const { return !everything && whole.empty() && names.empty(); }

  void addName(std::int64_t folder, const std::string& name) {
    if (!whole.contains(folder)) names[folder].insert(name);
  }
  void addFolder(std::int64_t folder) {
    whole.insert(folder);
    names.erase(folder);
  }
  void merge(const TouchedFolders& other) {
    everything = everything || other.everything;
    for (const std::int64_t folder : other.whole) addFolder(folder);
    for (const auto& [folder, children] : other.names) {
      for (const std::string& name : children) addName(folder, name);
    }
  }
};

}  // namespace vantrel::host
