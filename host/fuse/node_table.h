// NodeTable: the nodes a mount gave the kernel, by number.
//
// The kernel names every file and folder it holds by a node number the view
// chose when it first answered a lookup (or a listing, create or mkdir) of
// the name, and counts those answers; it sends a forget with the count it
// drops, and the node goes once nothing holds it any more. A node is a name
// in a parent node, so that the path below the mount an operation works on
// is derived from it; renames move the node (and so everything below it),
// and a name removed leaves its node without a path until the kernel
// forgets it (a file still open stays usable through its handles).
//
// Numbers are never given twice within one table (the kernel may still ask
// about an old one), and the root is FUSE_ROOT_ID (1), which is never
// forgotten. A node also keeps the identity of the item it was given for
// (the replica's row; 0: not known, as for a new file not recorded yet): a
// lookup that finds another item at the name gets a new node, so the kernel
// never takes one item's cached pages or attributes for another's. And it
// keeps its kind (file, folder...), which the kernel's node never changes,
// and the inode number programs are shown for it, which must not change
// either while they hold the file.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace vantrel::host {

class NodeTable {
 public:
  static constexpr std::uint64_t kRoot = 1;
  // The inode number of a node given for what has no identity (the trash's
  // own folders and records, a new file not recorded yet): its number with
  // this bit, so that it never meets an identity (a replica row).
  static constexpr std::uint64_t kOwnInode = std::uint64_t{1} << 63;

  NodeTable();
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // The node of `name` in `parent`, counted as one more lookup by the
  // kernel. A new node when there is none, or when the one there was given
  // for another item or kind (both known and different): that one then
  // keeps no name. Throws std::out_of_range for a parent the table does not hold.
  // `kind`: the S_IFMT bits of what the name was answered with (0: not known).
  std::uint64_t lookup(std::uint64_t parent, const std::string& name, std::uint64_t identity = 0,
                       std::uint32_t kind = 0);
  // The kernel dropped `count` lookups of `node`.
  void forget(std::uint64_t node, std::uint64_t count);

  // The node at `name` in `parent`, uncounted; none when the kernel holds none.
  std::optional<std::uint64_t> find(std::uint64_t parent, const std::string& name) const;
  // The node at `path` (a path below the mount, "/" for the root), uncounted.
  std::optional<std::uint64_t> nodeAt(const std::string& path) const;
  // The path below the mount of `node` ("/" for the root); none for a node
  // that lost its name (or whose folder did) or that the table does not hold.
  std::optional<std::string> pathOf(std::uint64_t node) const;
  // The inode number programs are shown for `node`: the identity it was
  // first given for, else its own (kOwnInode), for its whole life. A new
  // file recorded later gets an identity, but not another number: a
  // database whose file's number changes takes itself for moved away.
  std::uint64_t inodeOf(std::uint64_t node) const;
  // Whether `node` was given for another kind than `kind`'s (S_IFMT bits;
  // false where either is not known).
  bool givenForOtherKind(std::uint64_t node, std::uint32_t kind) const;
  // The path of `name` in `parent`; none as pathOf for the parent.
  std::optional<std::string> pathOf(std::uint64_t parent, const std::string& name) const;

  // `name` in `parent` was renamed to `newName` in `newParent`: its node
  // moves, and a node at the new name loses its name.
  void rename(std::uint64_t parent, const std::string& name, std::uint64_t newParent, const std::string& newName);
  // `name` in `parent` was removed: its node keeps no name.
  void remove(std::uint64_t parent, const std::string& name);

  // Requests being answered that hold `folder`'s lock in the kernel (a
  // lookup, listing or change of a name in it), counted while they run.
  class Busy {
   public:
    Busy(NodeTable& table, std::uint64_t folder);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    NodeTable& table_;
    const std::uint64_t folder_;
  };
  // Whether a request that holds `folder`'s lock is being answered.
  bool busy(std::uint64_t folder) const;

  // The nodes the table holds, the root included.
  std::size_t size() const;

 private:
  struct Node {
    std::uint64_t parent = 0;
    std::string name;
    bool named = false;         // reachable by its name in its parent
    std::uint64_t lookups = 0;  // the kernel's count
    std::uint64_t identity = 0;
    std::uint64_t children = 0;  // nodes that name this one as their parent
    std::uint32_t kind = 0;
    std::uint64_t inode = 0;
  };
  using Key = std::pair<std::uint64_t, std::string>;

  void unname(std::uint64_t node);
  // Drops `node` when nothing holds it, then its parent likewise.
  void collect(std::uint64_t node);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::uint64_t, Node> nodes_;
  std::map<Key, std::uint64_t> names_;
  std::uint64_t next_ = kRoot + 1;
  mutable std::mutex busyMutex_;
  std::unordered_map<std::uint64_t, int> busy_;  // by folder, guarded by busyMutex_
};

}  // namespace vantrel::host
