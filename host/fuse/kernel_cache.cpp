#include "host/fuse/kernel_cache.h"

#include <fuse3/fuse_lowlevel.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "platform/base/atomic_file.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace vantrel::host {
namespace {

const log::Logger& logger() {
  static const log::Logger* instance = new log::Logger("com.vantrel.host", "view");
  return *instance;
}

// How long changed() waits for its pass: long enough for any pass that is
// not held up by the kernel, short enough that a pass waiting for a folder's
// lock (held by a request that waits for the caller) costs little.
constexpr auto kPatience = std::chrono::milliseconds(500);
// How soon names kept from the kernel while their folder was busy are dropped again.
constexpr auto kRetry = std::chrono::milliseconds(10);

// A stamp's identity: what comes before its first '|'.
std::string_view identityOf(std::string_view stamp) { return stamp.substr(0, stamp.find('|')); }

std::string pathIn(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

thread_local int servingMount = 0;  // see KernelCache::ServingMount

// The inode's attributes are asked for again; its cached pages stay (an open
// of other contents drops them, see keep_cache). The kernel takes no lock
// for this, nor waits for a page: a daemon thread waiting in the kernel for
// a folder's lock or a page (held by a request in flight) would keep a
// killed daemon from ending, and so its mount from being let go.
void expireAttributes(struct fuse_session* session, std::uint64_t node) {
  fuse_lowlevel_notify_inval_inode(session, node, -1, 0);
}

// The kernel drops its listing of the folder `node` (its cached pages from
// the start), and asks for the folder's attributes again: its next read of
// the folder lists it afresh. No lock of the kernel is taken, nor a page
// held by a request waited for: any thread may send it.
void dropListing(struct fuse_session* session, std::uint64_t node) {
  fuse_lowlevel_notify_inval_inode(session, node, 0, 0);
}

// The kernel forgets `name` in `parent`: its next walk there looks it up
// again. This takes the folder's lock in the kernel, which a request in
// flight may hold: sent only from the pass's own thread, which answers no
// request and holds no lock a request needs, and only while no request of
// the folder is being answered (see dropNames).
void dropEntry(struct fuse_session* session, std::uint64_t parent, const std::string& name) {
  fuse_lowlevel_notify_inval_entry(session, parent, name.c_str(), name.size());
}

// Whether the kernel holds requests of the mount no worker has answered yet
// (`waiting`: the connection's count).
bool requestsWaiting(const std::filesystem::path& waiting) {
  const std::optional<std::string> count = readFileIfExists(waiting);
  return count && !count->empty() && count->front() != '0';
}

// Whether this thread answers requests of a mount: it must never wait for a pass.
bool onMountThread() { return servingMount > 0; }

}  // namespace

KernelCache::ServingMount::ServingMount() { ++servingMount; }
KernelCache::ServingMount::~ServingMount() { --servingMount; }

KernelCache::KernelCache(Stamps stamps, std::shared_ptr<const NodeTable> nodes)
    : stamps_(std::move(stamps)), nodes_(std::move(nodes)) {}

KernelCache::~KernelCache() { detach(); }

void KernelCache::attach(struct fuse_session* session, std::filesystem::path waiting) {
  {
    std::lock_guard lock(mutex_);
    session_ = session;
    waiting_ = std::move(waiting);
  }
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void KernelCache::detach() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  session_ = nullptr;
  passed_.notify_all();
}

std::uint64_t KernelCache::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void KernelCache::note(const std::string& folder, const std::string& name, std::string stamp,
                       std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  noted_[folder][name] = std::move(stamp);
  // Read before a change whose pass may have looked already: one more pass.
  if (generation != generation_ && session_ != nullptr) {
    staleNames_[folder].insert(name);
    requested_ = true;
    wake_.notify_all();
  }
}

void KernelCache::listed(std::uint64_t node, std::map<std::string, std::string> entries, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  listings_[node] = Listing{.entries = std::move(entries), .checked = generation};
  // Read before a change whose pass may have looked already: one more pass.
  if (generation != generation_ && session_ != nullptr) {
    staleListings_.insert(node);
    requested_ = true;
    wake_.notify_all();
  }
}

bool KernelCache::listingKept(std::uint64_t node) const {
  std::lock_guard lock(mutex_);
  const auto listing = listings_.find(node);
  return listing != listings_.end() && listing->second.checked == generation_;
}

std::string KernelCache::listingStampOf(std::string_view stamp) {
  const std::size_t identity = stamp.find('|');
  if (identity == std::string_view::npos) return std::string(stamp);
  return std::string(stamp.substr(0, stamp.find('|', identity + 1)));
}

void KernelCache::changed(const TouchedFolders& touched) {
  std::unique_lock lock(mutex_);
  ++generation_;
  if (session_ == nullptr) return;
  touched_.merge(touched);
  requested_ = true;
  const std::uint64_t needed = started_ + 1;
  wake_.notify_all();
  if (onMountThread()) return;
  passed_.wait_for(lock, kPatience, [&] { return finished_ >= needed || session_ == nullptr; });
}

void KernelCache::run(std::stop_token stop) {
  for (;;) {
    std::uint64_t generation = 0;  // what the pass looks at is at least this recent
    {
      std::unique_lock lock(mutex_);
      if (deferred_.empty()) {
        wake_.wait(lock, stop, [&] { return requested_; });
      } else {
        wake_.wait_for(lock, stop, kRetry, [&] { return requested_; });
      }
      if (stop.stop_requested()) return;
      requested_ = false;
      ++started_;
      generation = generation_;
    }
    try {
      pass(generation);
    } catch (const std::exception& error) {
      logger().error("The kernel's cache of the view cannot be brought up to date: %{public}s", {error.what()});
    }
    std::lock_guard lock(mutex_);
    ++finished_;
    passed_.notify_all();
  }
}

// One pass, in the order it runs: it takes what changed since the last one
// (takeShare), finds where the kernel's listings are now (locateListings),
// works out which folders to read and of those which names (planReads), then
// reads each, compares what the kernel was answered there with what the view
// would answer now and tells the kernel what differs (readFolder), and last
// confirms the listings no read looked at (confirmUnread). The cache's mutex
// is held only around its own state: never while stamps_ runs or a notice is
// sent.
class KernelCache::Pass {
 public:
  Pass(KernelCache& cache, std::uint64_t generation) : cache_(cache), generation_(generation) {}

  void run() {
    takeShare();
    locateListings();
    planReads();
    // A folder found gone adds reads below it, after it: a path sorts before those below it.
    for (auto read = reads_.begin(); read != reads_.end(); ++read) {
      // Copied: reading below a folder gone may make this read whole.
      const Reading names = read->second;
      readFolder(read->first, names);
    }
    confirmUnread();
  }

 private:
  // What a read found the kernel was answered otherwise than the view would answer now.
  struct Findings {
    std::vector<std::string> changed;  // the same item, shown otherwise
    std::vector<std::string> dropped;  // gone, or another item there
  };
  using StampsByName = std::map<std::string, std::string>;
  // A folder a pass reads: the names touched, or none for all of them.
  using Reading = std::optional<std::set<std::string>>;

  static const std::set<std::string>* namesIn(const Reading& reading) { return reading ? &*reading : nullptr; }

  // What changed since the last pass, and every folder the kernel may hold something of.
  void takeShare() {
    std::lock_guard lock(cache_.mutex_);
    touched_.merge(cache_.touched_);
    cache_.touched_ = {};
    staleNames_.swap(cache_.staleNames_);
    staleListings_.swap(cache_.staleListings_);
    for (const auto& [folder, names] : cache_.noted_) candidates_.insert(folder);
    for (const auto& [node, listing] : cache_.listings_) listed_.push_back(node);
  }

  // A listed folder is looked at where it is now (the kernel's renames move
  // it); one that lost its name is listed by nobody: its listing goes.
  void locateListings() {
    std::vector<std::uint64_t> nameless;
    for (const std::uint64_t node : listed_) {
      if (const std::optional<std::string> folder = cache_.nodes_->pathOf(node)) {
        listedAt_[*folder].push_back(node);
        candidates_.insert(*folder);
        if (staleListings_.contains(node)) stale_.insert(*folder);
      } else {
        nameless.push_back(node);
      }
    }
    cache_.dropListings(nameless, std::nullopt, nullptr, generation_);
  }

  // The folders to read: those touched (by name or whole).
  void planReads() {
    std::lock_guard lock(cache_.mutex_);
    forgetUnheld();
    for (const std::string& folder : candidates_) planFolder(folder);
    // Places of folders the kernel holds nothing of any more are forgotten.
    std::erase_if(cache_.places_, [&](const auto& place) { return !candidates_.contains(place.first); });
  }

  // What was noted in a folder the kernel holds no node of goes unread (see
  // readFolder); such a folder is no candidate unless a listing is there. Under the mutex.
  void forgetUnheld() {
    std::erase_if(candidates_, [&](const std::string& folder) {
      if (cache_.nodes_->nodeAt(folder)) return false;
      cache_.noted_.erase(folder);
      return !listedAt_.contains(folder);
    });
  }

  // How much of `folder` this pass reads, from its place and what touched it. Under the mutex.
  void planFolder(const std::string& folder) {
    const auto found = cache_.places_.find(folder);
    if (touched_.everything || stale_.contains(folder) || found == cache_.places_.end() || moved(found->second)) {
      return readWhole(folder);
    }
    const Place& place = found->second;
    for (std::size_t index = 0; index < place.folders.size(); ++index) {
      const std::int64_t shown = place.folders[index];
      const auto names = touched_.names.find(shown);
      if (touched_.whole.contains(shown) || (names != touched_.names.end() && (index > 0 || !place.byName))) {
        readWhole(folder);
      } else if (names != touched_.names.end()) {
        readNames(folder, names->second);
      }
    }
    if (const auto names = staleNames_.find(folder); names != staleNames_.end()) {
      if (place.byName) {
        readNames(folder, names->second);
      } else {
        readWhole(folder);
      }
    }
  }

  // Whether a component of the folder's path was touched: the path may show another folder, or none.
  bool moved(const Place& place) const {
    return std::ranges::any_of(place.components, [&](const auto& component) {
      const auto names = touched_.names.find(component.first);
      return touched_.whole.contains(component.first) ||
             (names != touched_.names.end() && names->second.contains(component.second));
    });
  }

  void readWhole(const std::string& folder) { reads_[folder].reset(); }
  // Adds `names` to the folder's read, unless it reads the folder whole.
  void readNames(const std::string& folder, const std::set<std::string>& names) {
    const auto [read, added] = reads_.try_emplace(folder, std::set<std::string>{});
    if (read->second) read->second->insert(names.begin(), names.end());
  }
  // Every candidate at `path` or below it is read whole.
  void readBelow(const std::string& path) {
    for (auto below = candidates_.lower_bound(path); below != candidates_.end() && below->starts_with(path); ++below) {
      if (below->size() == path.size() || (*below)[path.size()] == '/' || path == "/") readWhole(*below);
    }
  }

  // Reads `folder` (the names `names`, or all), and tells the kernel what it holds there that differs.
  void readFolder(const std::string& folder, const Reading& names) {
    if (!stillHeld(folder)) return;
    std::optional<Shown> now;
    try {
      now = cache_.stamps_(folder, namesIn(names));
    } catch (const std::exception& error) {
      logger().error("A folder of the view cannot be read: %{public}s", {error.what()});
      return;
    }
    if (!now) readBelow(folder);
    learnPlace(folder, names, now);
    const std::optional<StampsByName> shown = now ? std::optional<StampsByName>(std::move(now->stamps)) : std::nullopt;
    if (const auto at = listedAt_.find(folder); at != listedAt_.end()) {
      cache_.dropListings(at->second, shown, namesIn(names), generation_);
    }
    tell(folder, compare(folder, names, shown));
  }

  // The kernel holds nothing in a folder it holds no node of, and looks the
  // folder up again before it asks for a name there: what was noted in it
  // goes unread (under the mutex, so that no such name is lost).
  bool stillHeld(const std::string& folder) {
    std::lock_guard lock(cache_.mutex_);
    if (cache_.nodes_->nodeAt(folder)) return true;
    cache_.noted_.erase(folder);
    cache_.places_.erase(folder);
    return false;
  }

  // A whole read tells where the folder is; a folder gone is nowhere.
  void learnPlace(const std::string& folder, const Reading& names, const std::optional<Shown>& now) {
    std::lock_guard lock(cache_.mutex_);
    if (!now) {
      cache_.places_.erase(folder);
    } else if (!names) {
      cache_.places_[folder] = Place{.folders = now->folders, .byName = now->byName, .components = now->place};
    }
  }

  // Compares what was noted in `folder` (of the names read) with `shown`
  // (none: the folder is gone), and keeps the noted stamps true to it.
  Findings compare(const std::string& folder, const Reading& names, const std::optional<StampsByName>& shown) {
    Findings found;
    std::lock_guard lock(cache_.mutex_);
    const auto noted = cache_.noted_.find(folder);
    if (noted == cache_.noted_.end()) return found;
    if (!shown) {
      // The folder is gone: its own entry goes with its parent's pass.
      // Where names are not dropped, the kernel can still walk it until
      // its name's timeout: what it noted inside reads as gone meanwhile.
      if (cache_.waiting_.empty()) {
        for (const auto& [name, stamp] : noted->second) found.changed.push_back(name);
      }
      cache_.noted_.erase(noted);
      return found;
    }
    for (auto name = noted->second.begin(); name != noted->second.end();) {
      if (names && !names->contains(name->first)) {
        ++name;
        continue;
      }
      const auto current = shown->find(name->first);
      const std::string now = current == shown->end() ? std::string() : current->second;
      if (now == name->second) {
        ++name;
      } else if (!now.empty() && !name->second.empty() && identityOf(now) == identityOf(name->second)) {
        found.changed.push_back(name->first);
        name->second = now;
        ++name;
      } else {
        // Gone or another item: the kernel's next look at it asks again.
        (name->second.empty() ? found.changed : found.dropped).push_back(name->first);
        name = noted->second.erase(name);
      }
    }
    return found;
  }

  // A name dropped may have to wait for its folder (see dropNames); its
  // attributes expire at once, so that a stat meanwhile asks the view,
  // which answers by the path what is there now.
  void tell(const std::string& folder, const Findings& found) {
    for (const std::vector<std::string>* names : {&found.changed, &found.dropped}) {
      for (const std::string& name : *names) {
        if (const std::optional<std::uint64_t> node = cache_.nodes_->nodeAt(pathIn(folder, name))) {
          expireAttributes(cache_.session_, *node);
        }
      }
    }
    if (found.dropped.empty()) return;
    std::lock_guard lock(cache_.mutex_);
    cache_.deferred_[folder].insert(found.dropped.begin(), found.dropped.end());
  }

  // A listing of a folder no change of this pass touched is as current as
  // its last look (one made from an older read waits for the next pass).
  void confirmUnread() {
    std::lock_guard lock(cache_.mutex_);
    for (const auto& [folder, nodes] : listedAt_) {
      if (reads_.contains(folder)) continue;
      for (const std::uint64_t node : nodes) {
        const auto listing = cache_.listings_.find(node);
        if (listing == cache_.listings_.end() || cache_.staleListings_.contains(node)) continue;
        listing->second.checked = std::max(listing->second.checked, generation_);
      }
    }
  }

  KernelCache& cache_;
  const std::uint64_t generation_;  // what the pass looks at is at least this recent
  TouchedFolders touched_;
  std::set<std::string> stale_;  // read whole
  std::map<std::string, std::set<std::string>> staleNames_;
  std::set<std::uint64_t> staleListings_;
  std::set<std::string> candidates_;  // every folder the kernel may hold something of
  std::vector<std::uint64_t> listed_;  // the folder nodes whose listing the kernel keeps
  std::map<std::string, std::vector<std::uint64_t>> listedAt_;  // those, by where they are now
  std::map<std::string, Reading> reads_;
};

void KernelCache::pass(std::uint64_t generation) {
  Pass(*this, generation).run();
  dropNames();
}

void KernelCache::dropListings(const std::vector<std::uint64_t>& nodes,
                               const std::optional<std::map<std::string, std::string>>& now,
                               const std::set<std::string>* names, std::uint64_t generation) {
  if (nodes.empty()) return;
  // What a listing of the folder shows now, of the names looked at.
  std::optional<std::map<std::string, std::string>> shown;
  if (now) {
    shown.emplace();
    for (const auto& [name, stamp] : *now) {
      if (names == nullptr || names->contains(name)) shown->emplace_hint(shown->end(), name, listingStampOf(stamp));
    }
  }
  // Whether `entries` shows what `shown` does, of the names looked at.
  const auto same = [&](const std::map<std::string, std::string>& entries) {
    if (names == nullptr) return entries == *shown;
    for (const std::string& name : *names) {
      const auto entry = entries.find(name);
      const auto current = shown->find(name);
      if ((entry == entries.end()) != (current == shown->end())) return false;
      if (entry != entries.end() && entry->second != current->second) return false;
    }
    return true;
  };
  std::vector<std::uint64_t> dropped;
  {
    std::lock_guard lock(mutex_);
    for (const std::uint64_t node : nodes) {
      const auto listing = listings_.find(node);
      if (listing == listings_.end()) continue;
      if (shown && same(listing->second.entries)) {
        listing->second.checked = std::max(listing->second.checked, generation);
      } else {
        dropped.push_back(node);
        listings_.erase(listing);
      }
    }
  }
  for (const std::uint64_t node : dropped) dropListing(session_, node);
}

void KernelCache::dropNames() {
  std::map<std::string, std::set<std::string>> names;
  {
    std::lock_guard lock(mutex_);
    names.swap(deferred_);
  }
  std::map<std::string, std::set<std::string>> later;
  for (const auto& [folder, dropped] : names) {
    const std::optional<std::uint64_t> parent = nodes_->nodeAt(folder);
    if (!parent) continue;  // the kernel holds nothing below it
    // A request of the folder in flight holds its lock: the notice would
    // wait for it, and never end if this process were killed meanwhile
    // (which would keep its mount from being let go). Tried again shortly.
    // Nothing tells whether the notice could wait on a request: the pass
    // expired the attributes, which is all that is safe.
    if (waiting_.empty()) continue;
    if (nodes_->busy(*parent) || requestsWaiting(waiting_)) {
      later.emplace(folder, dropped);
      continue;
    }
    for (const std::string& name : dropped) {
      // Handles still open on the old node ask for its attributes again too.
      if (const std::optional<std::uint64_t> node = nodes_->find(*parent, name)) expireAttributes(session_, *node);
      dropEntry(session_, *parent, name);
    }
  }
  if (later.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& [folder, dropped] : later) deferred_[folder].merge(dropped);
}

bool KernelCache::dropsNames() const {
  std::lock_guard lock(mutex_);
  return !waiting_.empty();
}

void KernelCache::attributesChanged(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (session_ == nullptr) return;
  if (const std::optional<std::uint64_t> node = nodes_->nodeAt(path)) expireAttributes(session_, *node);
}

}  // namespace vantrel::host
