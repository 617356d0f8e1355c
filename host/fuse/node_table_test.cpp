#include "host/fuse/node_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

namespace vantrel::host {
namespace {

constexpr std::uint64_t kRoot = NodeTable::kRoot;

TEST(NodeTableTest, ANodeLivesUntilTheKernelForgetsEveryLookupAndItsNumberIsNeverGivenAgain) {
  NodeTable nodes;
  const std::uint64_t docs = nodes.lookup(kRoot, "Docs");
  EXPECT_NE(docs, kRoot);
  EXPECT_EQ(nodes.lookup(kRoot, "Docs"), docs);
  const std::uint64_t file = nodes.lookup(docs, "a.txt");
  EXPECT_EQ(nodes.pathOf(file), "/Docs/a.txt");
  EXPECT_EQ(nodes.pathOf(docs, "b.txt"), "/Docs/b.txt");
  EXPECT_EQ(nodes.nodeAt("/Docs/a.txt"), file);
  EXPECT_EQ(nodes.nodeAt("/"), kRoot);
  EXPECT_EQ(nodes.pathOf(kRoot), "/");

  // The folder is forgotten first (the kernel may send forgets in any
  // order): it stays while a node below it lives.
  nodes.forget(docs, 2);
  EXPECT_EQ(nodes.pathOf(file), "/Docs/a.txt");
  nodes.forget(file, 1);
  EXPECT_EQ(nodes.pathOf(file), std::nullopt);
  EXPECT_EQ(nodes.pathOf(docs), std::nullopt);
  EXPECT_EQ(nodes.size(), 1u);
  nodes.forget(kRoot, 1);  // the root stays
  EXPECT_EQ(nodes.pathOf(kRoot), "/");

  std::set<std::uint64_t> given{docs, file};
  EXPECT_TRUE(given.insert(nodes.lookup(kRoot, "Docs")).second);
  EXPECT_THROW(nodes.lookup(docs, "x"), std::out_of_range);  // a forgotten parent
}

TEST(NodeTableTest, RenamesMoveWhatIsBelowAndRemovedOrReplacedNamesKeepTheirNodeWithoutAPath) {
  NodeTable nodes;
  const std::uint64_t a = nodes.lookup(kRoot, "a");
  const std::uint64_t b = nodes.lookup(kRoot, "b");
  const std::uint64_t inner = nodes.lookup(a, "inner");
  const std::uint64_t file = nodes.lookup(inner, "f.txt");
  const std::uint64_t target = nodes.lookup(b, "target.txt");

  nodes.rename(kRoot, "a", b, "moved");
  EXPECT_EQ(nodes.pathOf(file), "/b/moved/inner/f.txt");
  EXPECT_EQ(nodes.find(kRoot, "a"), std::nullopt);

  // Renamed over another name: the one replaced stays usable by number (an
  // open file) but has no path, and its name is the moved node's now.
  nodes.rename(inner, "f.txt", b, "target.txt");
  EXPECT_EQ(nodes.find(b, "target.txt"), file);
  EXPECT_EQ(nodes.pathOf(target), std::nullopt);
  EXPECT_EQ(nodes.pathOf(file), "/b/target.txt");
  const std::size_t held = nodes.size();
  nodes.forget(target, 1);
  EXPECT_EQ(nodes.size(), held - 1);

  nodes.remove(b, "target.txt");
  EXPECT_EQ(nodes.pathOf(file), std::nullopt);
  EXPECT_EQ(nodes.find(b, "target.txt"), std::nullopt);
  EXPECT_NE(nodes.lookup(b, "target.txt"), file);  // the name is free: a new node
  nodes.remove(kRoot, "missing");                  // nothing there: nothing changes
  nodes.rename(kRoot, "missing", b, "other");
  EXPECT_EQ(nodes.find(b, "other"), std::nullopt);
}

TEST(NodeTableTest, AnotherItemOrKindAtANameGetsANewNode) {
  constexpr std::uint32_t kFile = S_IFREG;
  constexpr std::uint32_t kFolder = S_IFDIR;
  struct Case {
    const char* what;
    std::uint64_t first;
    std::uint32_t firstKind;
    std::uint64_t second;
    std::uint32_t secondKind;
    bool same;
  };
  for (const Case& c : {Case{"same item", 7, kFile, 7, kFile, true}, Case{"known later", 0, 0, 7, kFile, true},
                        Case{"not known now", 7, kFile, 0, 0, true}, Case{"another item", 7, kFile, 8, kFile, false},
                        Case{"a new file's name now a folder", 0, kFile, 8, kFolder, false}}) {
    SCOPED_TRACE(c.what);
    NodeTable nodes;
    const std::uint64_t first = nodes.lookup(kRoot, "x", c.first, c.firstKind);
    EXPECT_EQ(nodes.givenForOtherKind(first, kFolder), c.firstKind == kFile);
    EXPECT_FALSE(nodes.givenForOtherKind(first, 0));
    const std::uint64_t second = nodes.lookup(kRoot, "x", c.second, c.secondKind);
    EXPECT_EQ(first == second, c.same);
    EXPECT_EQ(nodes.find(kRoot, "x"), second);
    // The inode number a node was first shown with stays, also once its item is known.
    EXPECT_EQ(nodes.inodeOf(first), c.first != 0 ? c.first : first | NodeTable::kOwnInode);
    EXPECT_EQ(nodes.inodeOf(second), c.same ? nodes.inodeOf(first) : c.second);
    if (!c.same) {
      EXPECT_EQ(nodes.pathOf(first), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace vantrel::host
