/*
 * Keeps two indexes under one shared mutex: nodes by number, and numbers by parent and name. A
 * lookup adds a node or raises its count, forget lowers it, and collect then drops what nothing
 * holds, climbing towards the root. No path is stored: pathOf climbs the parents and nodeAt
 * descends through the names, so a rename touches one node however much lies below it. unname and
 * collect take no lock themselves; their callers hold it exclusively. Busy counts have their own
 * mutex, so asking for them never waits on the node indexes.
 */
#include "host/fuse/node_table.h"

#include <mutex>
#include <stdexcept>
#include <vector>

namespace vantrel::host {

// The root gets no entry in names_; walks up and down stop or start at its number instead.
NodeTable::NodeTable() {
  Node root;
  root.named = true;
  root.lookups = 1;
  root.inode = kRoot | kOwnInode;
  nodes_.emplace(kRoot, std::move(root));
}

std::uint64_t NodeTable::lookup(std::uint64_t parent, const std::string& name, std::uint64_t identity,
                                std::uint32_t kind) {
  std::unique_lock lock(mutex_);
  if (!nodes_.contains(parent)) throw std::out_of_range("no such node");
  if (const auto found = names_.find({parent, name}); found != names_.end()) {
    Node& node = nodes_.at(found->second);
    const bool sameItem = identity == 0 || node.identity == 0 || node.identity == identity;
    if (sameItem && (kind == 0 || node.kind == 0 || node.kind == kind)) {
      // Only fills in an unknown identity, and leaves the inode alone: node 5 made with identity 0
      // shows kOwnInode | 5 even after a lookup brings identity 42.
      if (identity != 0) node.identity = identity;
      if (node.kind == 0) node.kind = kind;
      ++node.lookups;
      return found->second;
    }
    // Must precede the emplace below, which would leave an existing entry for the name in place.
    unname(found->second);  // another item took the name
  }
  const std::uint64_t number = next_++;
  nodes_.emplace(number, Node{.parent = parent, .name = name, .named = true, .lookups = 1, .identity = identity,
                              .children = 0, .kind = kind, .inode = identity != 0 ? identity : number | kOwnInode});
  ++nodes_.at(parent).children;
  names_.emplace(Key{parent, name}, number);
  return number;
}

void NodeTable::forget(std::uint64_t node, std::uint64_t count) {
  if (node == kRoot) return;
  std::unique_lock lock(mutex_);
  const auto it = nodes_.find(node);
  if (it == nodes_.end()) return;
  // Capped, as the count is unsigned: forgetting 3 of 2 gives 0 rather than wrapping to a huge
  // count that would keep the node.
  it->second.lookups -= std::min(count, it->second.lookups);
  collect(node);
}

void NodeTable::collect(std::uint64_t node) {
  while (node != kRoot) {
    const auto it = nodes_.find(node);
    if (it == nodes_.end() || it->second.lookups > 0 || it->second.children > 0) return;
    const std::uint64_t parent = it->second.parent;
    // An unnamed node is skipped because its old key may already belong to another node.
    if (it->second.named) names_.erase({parent, it->second.name});
    nodes_.erase(it);
    --nodes_.at(parent).children;
    node = parent;
  }
}

void NodeTable::unname(std::uint64_t node) {
  Node& held = nodes_.at(node);
  if (!held.named) return;
  names_.erase({held.parent, held.name});
  held.named = false;
}

std::optional<std::uint64_t> NodeTable::find(std::uint64_t parent, const std::string& name) const {
  std::shared_lock lock(mutex_);
  const auto found = names_.find({parent, name});
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::uint64_t> NodeTable::nodeAt(const std::string& path) const {
  std::shared_lock lock(mutex_);
  std::uint64_t node = kRoot;
  std::size_t start = 1;
  while (start < path.size()) {
    // Without a further slash, find gives npos and min makes it the path's end. "/a/b" yields "a"
    // (1 to 2), then "b" (3 to 4); empty parts, as in "/a//b", are skipped.
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) {
      const auto found = names_.find({node, path.substr(start, end - start)});
      if (found == names_.end()) return std::nullopt;
      node = found->second;
    }
    start = end + 1;
  }
  return node;
}

std::uint64_t NodeTable::inodeOf(std::uint64_t node) const {
  std::shared_lock lock(mutex_);
  const auto it = nodes_.find(node);
  return it != nodes_.end() ? it->second.inode : node | kOwnInode;
}

bool NodeTable::givenForOtherKind(std::uint64_t node, std::uint32_t kind) const {
  std::shared_lock lock(mutex_);
  const auto it = nodes_.find(node);
  return kind != 0 && it != nodes_.end() && it->second.kind != 0 && it->second.kind != kind;
}

std::optional<std::string> NodeTable::pathOf(std::uint64_t node) const {
  std::shared_lock lock(mutex_);
  std::vector<const std::string*> names;
  while (node != kRoot) {
    const auto it = nodes_.find(node);
    // One unnamed folder on the way up leaves everything below it without a path.
    if (it == nodes_.end() || !it->second.named) return std::nullopt;
    names.push_back(&it->second.name);
    node = it->second.parent;
  }
  if (names.empty()) return "/";
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    path += '/';
    path += **name;
  }
  return path;
}

std::optional<std::string> NodeTable::pathOf(std::uint64_t parent, const std::string& name) const {
  // Called before any locking here, since pathOf takes the mutex itself and a shared_mutex must
  // not be locked twice by one thread.
  std::optional<std::string> path = pathOf(parent);
  if (!path) return std::nullopt;
  if (*path != "/") *path += '/';
  *path += name;
  return path;
}

void NodeTable::rename(std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                       const std::string& newName) {
  std::unique_lock lock(mutex_);
  // Otherwise the node would be found as its own target and lose its name.
  if (parent == newParent && name == newName) return;
  if (const auto target = names_.find({newParent, newName}); target != names_.end()) unname(target->second);
  const auto source = names_.find({parent, name});
  if (source == names_.end() || !nodes_.contains(newParent)) return;
  const std::uint64_t number = source->second;
  names_.erase(source);
  Node& node = nodes_.at(number);
  if (newParent != parent) {
    --nodes_.at(parent).children;
    ++nodes_.at(newParent).children;
  }
  node.parent = newParent;
  node.name = newName;
  names_.emplace(Key{newParent, newName}, number);
  // Moving out its last child may leave a forgotten folder unheld. The new parent is counted
  // first, so the climb cannot drop it.
  collect(parent);
}

void NodeTable::remove(std::uint64_t parent, const std::string& name) {
  std::unique_lock lock(mutex_);
  const auto found = names_.find({parent, name});
  if (found == names_.end()) return;
  const std::uint64_t number = found->second;
  unname(number);
  collect(number);
}

NodeTable::Busy::Busy(NodeTable& table, std::uint64_t folder) : table_(table), folder_(folder) {
  std::lock_guard lock(table_.busyMutex_);
  ++table_.busy_[folder_];
}

NodeTable::Busy::~Busy() {
  std::lock_guard lock(table_.busyMutex_);
  // Erased at zero because busy() tests only for presence; with two requests in a folder, the
  // first to end leaves 1.
  if (--table_.busy_[folder_] == 0) table_.busy_.erase(folder_);
}

bool NodeTable::busy(std::uint64_t folder) const {
  std::lock_guard lock(busyMutex_);
  return busy_.contains(folder);
}

std::size_t NodeTable::size() const {
  std::shared_lock lock(mutex_);
  return nodes_.size();
}

}  // namespace vantrel::host
