// Reports whose items the replica looks up in one query per batch: every
// identifier must still end in exactly one row with what was reported last.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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
