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

void KernelCache::pass(std::uint64_t generation) {
  TouchedFolders touched;
  std::set<std::string> stale;  // read whole
  std::map<std::string, std::set<std::string>> staleNames;
  std::set<std::uint64_t> staleListings;
  std::set<std::string> candidates;  // every folder the kernel may hold something of
  std::vector<std::uint64_t> listed;
  {
    std::lock_guard lock(mutex_);
    touched.merge(touched_);
    touched_ = {};
    staleNames.swap(staleNames_);
    staleListings.swap(staleListings_);
    for (const auto& [folder, names] : noted_) candidates.insert(folder);
    for (const auto& [node, listing] : listings_) listed.push_back(node);
  }
  // A listed folder is looked at where it is now (the kernel's renames move
  // it); one that lost its name is listed by nobody: its listing goes.
  std::map<std::string, std::vector<std::uint64_t>> listedAt;
  std::vector<std::uint64_t> nameless;
  for (const std::uint64_t node : listed) {
    if (const std::optional<std::string> folder = nodes_->pathOf(node)) {
      listedAt[*folder].push_back(node);
      candidates.insert(*folder);
      if (staleListings.contains(node)) stale.insert(*folder);
    } else {
      nameless.push_back(node);
    }
  }
  dropListings(nameless, std::nullopt, nullptr, generation);

  // The folders to read: those touched (by name or whole), read in order so
  // that one below a folder read is read after it.
  std::map<std::string, Reading> reads;
  const auto readWhole = [&](const std::string& folder) { reads[folder].reset(); };
  // Every candidate at `path` or below it is read whole.
  const auto readBelow = [&](const std::string& path) {
    for (auto below = candidates.lower_bound(path); below != candidates.end() && below->starts_with(path); ++below) {
      if (below->size() == path.size() || (*below)[path.size()] == '/' || path == "/") readWhole(*below);
    }
  };
  {
    std::lock_guard lock(mutex_);
    for (auto candidate = candidates.begin(); candidate != candidates.end();) {
      const std::string& folder = *candidate;
      // What was noted in a folder the kernel holds no node of goes unread (as below).
      if (!nodes_->nodeAt(folder)) {
        noted_.erase(folder);
        if (!listedAt.contains(folder)) {
          candidate = candidates.erase(candidate);
          continue;
        }
      }
      ++candidate;
      const auto place = places_.find(folder);
      if (touched.everything || stale.contains(folder) || place == places_.end()) {
        readWhole(folder);
        continue;
      }
      // A component of its path touched: the path may show another folder, or none.
      if (std::ranges::any_of(place->second.components, [&](const auto& component) {
            const auto names = touched.names.find(component.first);
            return touched.whole.contains(component.first) ||
                   (names != touched.names.end() && names->second.contains(component.second));
          })) {
        readWhole(folder);
        continue;
      }
      const auto readNames = [&](const std::set<std::string>& names) {
        const auto [read, added] = reads.try_emplace(folder, std::set<std::string>{});
        if (read->second) read->second->insert(names.begin(), names.end());
      };
      for (std::size_t index = 0; index < place->second.folders.size(); ++index) {
        const std::int64_t shown = place->second.folders[index];
        const auto names = touched.names.find(shown);
        if (touched.whole.contains(shown) || (names != touched.names.end() && (index > 0 || !place->second.byName))) {
          readWhole(folder);
        } else if (names != touched.names.end()) {
          readNames(names->second);
        }
      }
      if (const auto names = staleNames.find(folder); names != staleNames.end()) {
        if (place->second.byName) {
          readNames(names->second);
        } else {
          readWhole(folder);
        }
      }
    }
    // Places of folders the kernel holds nothing of any more are forgotten.
    std::erase_if(places_, [&](const auto& place) { return !candidates.contains(place.first); });
  }

  for (auto read = reads.begin(); read != reads.end(); ++read) {
    const std::string& folder = read->first;
    {
      // The kernel holds nothing in a folder it holds no node of, and looks
      // the folder up again before it asks for a name there: what was noted
      // in it goes unread (under the lock, so that no such name is lost).
      std::lock_guard lock(mutex_);
      if (!nodes_->nodeAt(folder)) {
        noted_.erase(folder);
        places_.erase(folder);
        continue;
      }
    }
    // Copied: reading below a name may add to `reads`.
    const Reading names = read->second;
    std::optional<Shown> now;
    try {
      now = stamps_(folder, names ? &*names : nullptr);
    } catch (const std::exception& error) {
      logger().error("A folder of the view cannot be read: %{public}s", {error.what()});
      continue;
    }
    if (!now) readBelow(folder);
    {
      std::lock_guard lock(mutex_);
      if (!now) {
        places_.erase(folder);
      } else if (!names) {
        places_[folder] = Place{.folders = now->folders, .byName = now->byName, .components = now->place};
      }
    }
    const std::optional<std::map<std::string, std::string>> shown =
        now ? std::optional<std::map<std::string, std::string>>(std::move(now->stamps)) : std::nullopt;
    if (const auto at = listedAt.find(folder); at != listedAt.end()) {
      dropListings(at->second, shown, names ? &*names : nullptr, generation);
    }
    std::vector<std::string> changed;  // the same item, shown otherwise
    std::vector<std::string> dropped;  // gone, or another item there
    {
      std::lock_guard lock(mutex_);
      const auto noted = noted_.find(folder);
      if (noted != noted_.end() && !shown) {
        // The folder is gone: its own entry goes with its parent's pass.
        // Where names are not dropped, the kernel can still walk it until
        // its name's timeout: what it noted inside reads as gone meanwhile.
        if (waiting_.empty()) {
          for (const auto& [name, stamp] : noted->second) changed.push_back(name);
        }
        noted_.erase(noted);
      } else if (noted != noted_.end()) {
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
            changed.push_back(name->first);
            name->second = now;
            ++name;
          } else {
            // Gone or another item: the kernel's next look at it asks again.
            (name->second.empty() ? changed : dropped).push_back(name->first);
            name = noted->second.erase(name);
          }
        }
      }
    }
    // A name dropped may have to wait for its folder (below); its attributes
    // expire at once, so that a stat meanwhile asks the view, which answers
    // by the path what is there now.
    for (const std::vector<std::string>* names : {&changed, &dropped}) {
      for (const std::string& name : *names) {
        if (const std::optional<std::uint64_t> node = nodes_->nodeAt(pathIn(folder, name))) {
          expireAttributes(session_, *node);
        }
      }
    }
    if (!dropped.empty()) {
      std::lock_guard lock(mutex_);
      deferred_[folder].insert(dropped.begin(), dropped.end());
    }
  }
  {
    // A listing of a folder no change of this pass touched is as current as
    // its last look (one made from an older read waits for the next pass).
    std::lock_guard lock(mutex_);
    for (const auto& [folder, nodes] : listedAt) {
      if (reads.contains(folder)) continue;
      for (const std::uint64_t node : nodes) {
        const auto listing = listings_.find(node);
        if (listing == listings_.end() || staleListings_.contains(node)) continue;
        listing->second.checked = std::max(listing->second.checked, generation);
      }
    }
  }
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
