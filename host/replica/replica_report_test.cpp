// Reports whose items the replica looks up in one query per batch: every
// identifier must still end in exactly one row with what was reported last.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "host/replica/replica.h"
#include "platform/database/test_support.h"

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;

ItemProperties reportedFile(const std::string& id, const std::string& name) {
  ItemProperties p;
  p.identifier = ItemIdentifier(id);
  p.parent = ItemIdentifier::rootContainer();
  p.filename = name;
  p.size = 1;
  p.version = StoredVersion{bytesOf("c1"), bytesOf("1")};
  return p;
}

class ReplicaReportTest : public ::testing::Test {
 protected:
  void report(const std::vector<ItemProperties>& updated, const std::vector<ItemIdentifier>& deleted = {}) {
    replica_.applyReport(ItemIdentifier::workingSet(), deleted, updated, std::nullopt);
  }
  std::vector<std::string> names() {
    std::vector<std::string> names;
    for (const ReplicaItem& child : replica_.children(ItemIdentifier::rootContainer())) {
      names.push_back(child.properties.identifier.rawValue() + "=" + child.properties.filename);
    }
    return names;
  }

  database::testing::TempDir dir_;
  Replica replica_{dir_.path() / "replica"};
};

// Identifiers that cannot be written into the batch's query as they are,
// beside plain ones, first new and then known.
TEST_F(ReplicaReportTest, EveryIdentifierIsInsertedOnceAndThenUpdated) {
  const std::vector<std::string> ids = {"plain", "with \"quote\"", "back\\slash", "caf\u00e9", "tab\tbed", "[\"]"};
  std::vector<ItemProperties> first;
  std::vector<ItemProperties> second;
  std::vector<std::string> expected;
  for (std::size_t n = 0; n < ids.size(); ++n) {
    first.push_back(reportedFile(ids[n], "old " + std::to_string(n)));
    second.push_back(reportedFile(ids[n], "new " + std::to_string(n)));
    expected.push_back(ids[n] + "=new " + std::to_string(n));
  }
  report(first);
  report(second);
  std::vector<std::string> listed = names();
  std::ranges::sort(listed);
  std::ranges::sort(expected);
  EXPECT_EQ(listed, expected);
}

// A batch is inserted as its items would be one report each: the same row
// numbers, local names and attachment, whatever the batch holds: many items
// of one name (with a numbered name taken before), composed and decomposed
// twins, names that become the same component, a reserved name, names that
// are not UTF-8, an item reported twice, children before their folder and
// an item whose parent is unknown; more items than one read-ahead covers.
TEST_F(ReplicaReportTest, ABatchGivesTheRowsNamesAndNumbersOfItsItemsReportedOneByOne) {
  const auto inFolder = [](const std::string& id, const std::string& parent, const std::string& name) {
    ItemProperties p = reportedFile(id, name);
    p.parent = ItemIdentifier(parent);
    return p;
  };
  ItemProperties folder = reportedFile("folder", "a.txt");
  folder.isFolder = true;
  folder.size.reset();
  ItemProperties folder2 = folder;
  folder2.identifier = ItemIdentifier("folder2");
  folder2.filename = "folder2";
  ItemProperties folder3 = folder;
  folder3.identifier = ItemIdentifier("folder \"3\"\t");
  folder3.filename = "folder3";
  std::vector<ItemProperties> batch = {
      reportedFile("tab again", "tab\tand \"quote\""), folder3, inFolder("early child", "folder2", "x"), folder2, reportedFile("renamed", "c.txt"),
      reportedFile("renamed", "d.txt"), reportedFile("d", "d.txt"), reportedFile("c", "c.txt"),
      reportedFile("a1", "a.txt"), reportedFile("a2", "a.txt"), reportedFile("dup", "first"),
      inFolder("child", "folder", "inside"), inFolder("grandchild", "child", "deeper"),
      reportedFile("nfc", "caf\u00e9"), reportedFile("nfd", "cafe\u0301"), reportedFile("nfc again", "caf\u00e9"),
      reportedFile("slash", "x/y"), reportedFile("stand-in", "x\u2215y"),
      reportedFile("trash", ".Trash-" + std::to_string(::getuid())), reportedFile("bytes", "\xff\xfe.txt"),
      reportedFile("bytes \"again\"", "\xff\xfe.txt"), inFolder("orphan", "nowhere", "a.txt"),
      reportedFile("dup", "a.txt"), folder, reportedFile("a3", "a.txt")};
  for (int n = 0; n < 40; ++n) {
    batch.push_back(reportedFile("many " + std::to_string(n), n % 2 == 0 ? "a.txt" : "b " + std::to_string(n)));
  }
  batch.push_back(inFolder("late child", "folder", "inside"));

  database::testing::TempDir dir;
  Replica oneByOne(dir.path() / "one by one");
  for (Replica* replica : {&replica_, &oneByOne}) {
    // A numbered name taken already, and a row counter ahead of the rows.
    replica->applyReport(ItemIdentifier::workingSet(), {},
                         {reportedFile("taken", "a (3).txt"), reportedFile("tab", "tab\tand \"quote\""),
                          inFolder("waiting", "folder \"3\"\t", "w"), reportedFile("gone", "gone")},
                         std::nullopt);
    replica->applyReport(ItemIdentifier::workingSet(), {ItemIdentifier("gone")}, {}, std::nullopt);
  }
  report(batch);
  for (const ItemProperties& item : batch) oneByOne.applyReport(ItemIdentifier::workingSet(), {}, {item}, std::nullopt);

  using Row = std::tuple<std::string, std::int64_t, std::string, bool>;
  const auto rowsOf = [&](Replica& replica) {
    std::vector<Row> rows;
    for (const ItemProperties& item : batch) {
      const std::optional<ReplicaItem> stored = replica.item(item.identifier);
      if (!stored) {
        ADD_FAILURE() << item.identifier.rawValue() << " has no row";
        continue;
      }
      rows.emplace_back(item.identifier.rawValue(), stored->row, stored->localName, stored->attached);
    }
    ItemProperties created = reportedFile("", "created after");
    created.isFolder = true;
    created.size.reset();
    rows.emplace_back("created after", replica.createLocal(created, std::nullopt).row, "", true);
    return rows;
  };
  const std::vector<Row> batched = rowsOf(replica_);
  EXPECT_EQ(batched, rowsOf(oneByOne));
  // The cases the batch is made of are there.
  const auto nameOf = [&](const std::string& id) { return replica_.item(ItemIdentifier(id))->localName; };
  EXPECT_EQ(nameOf("a2"), "a (2).txt");
  EXPECT_EQ(nameOf("dup"), "a (4).txt");
  EXPECT_EQ(nameOf("nfd"), "cafe\u0301");
  EXPECT_EQ(nameOf("nfc again"), "caf\u00e9 (2)");
  EXPECT_EQ(nameOf("bytes \"again\""), "\xff\xfe (2).txt");
  EXPECT_EQ(nameOf("d"), "d (2).txt");
  EXPECT_EQ(nameOf("c"), "c.txt");
  EXPECT_TRUE(replica_.item(ItemIdentifier("grandchild"))->attached);
  EXPECT_TRUE(replica_.item(ItemIdentifier("early child"))->attached);
  EXPECT_FALSE(replica_.item(ItemIdentifier("orphan"))->attached);
  EXPECT_EQ(nameOf("tab again"), "tab\tand \"quote\" (2)");
  EXPECT_TRUE(replica_.item(ItemIdentifier("waiting"))->attached);
}

TEST_F(ReplicaReportTest, AnItemReportedTwiceInOneBatchKeepsOneRowWithItsLastProperties) {
  report({reportedFile("a", "first"), reportedFile("b", "b"), reportedFile("a", "second")});
  EXPECT_EQ(names(), (std::vector<std::string>{"b=b", "a=second"}));
}

TEST_F(ReplicaReportTest, AnItemDeletedAndReportedInOneBatchIsThereAgain) {
  report({reportedFile("a", "before")});
  report({reportedFile("a", "after")}, {ItemIdentifier("a")});
  EXPECT_EQ(names(), (std::vector<std::string>{"a=after"}));
}

}  // namespace
}  // namespace vantrel::host
