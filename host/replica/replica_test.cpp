#include "host/replica/replica.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "host/replica/local_name.h"
#include "platform/database/test_support.h"
#include "platform/fileprovider/error.h"

// Run once, at the next removal of a file by anything in this program, just
// before the file goes: the moment a replica's change has committed and its
// leftover files are being removed.
std::function<void()> beforeNextRemoval;

extern "C" int remove(const char* path) {
  if (auto hook = std::exchange(beforeNextRemoval, nullptr)) hook();
  static const auto real = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_NEXT, "remove"));
  return real(path);
}

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;
const ItemIdentifier& root() { return ItemIdentifier::rootContainer(); }
const ItemIdentifier kWorkingSet = ItemIdentifier::workingSet();

ItemProperties folder(const std::string& id, const ItemIdentifier& parent, const std::string& name) {
  ItemProperties p;
  p.identifier = ItemIdentifier(id);
  p.parent = parent;
  p.filename = name;
  p.isFolder = true;
  p.version = StoredVersion{{}, bytesOf("1")};
  return p;
}

ItemProperties file(const std::string& id, const ItemIdentifier& parent, const std::string& name,
                    const std::string& content = "c1") {
  ItemProperties p = folder(id, parent, name);
  p.isFolder = false;
  p.size = 3;
  p.version = StoredVersion{bytesOf(content), bytesOf("1")};
  return p;
}

std::filesystem::path writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class ReplicaTest : public ::testing::Test {
 protected:
  void report(const std::vector<ItemProperties>& updated,
              const std::vector<ItemIdentifier>& deleted = {}) {
    replica_->applyReport(kWorkingSet, deleted, updated, std::nullopt);
  }
  std::vector<std::string> childNames(const ItemIdentifier& parent) {
    std::vector<std::string> names;
    for (const ReplicaItem& child : replica_->children(parent)) names.push_back(child.localName);
    return names;
  }
  bool attached(const std::string& id) { return replica_->item(ItemIdentifier(id))->attached; }

  database::testing::TempDir dir_;
  std::unique_ptr<Replica> replica_ = std::make_unique<Replica>(dir_.path() / "replica");
};

TEST(LocalNameTest, TurnsEveryNameIntoASafeComponent) {
  const std::string longName(300, 'a');
  const struct {
    std::string filename;
    std::string component;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b", "a\u2215b"},
      {std::string("nul\0byte", 8), "nul\u2400byte"},
      {".", "\u2024"},
      {"..", "\u2025"},
      {"", "_"},
      {"...", "..."},
      {longName, std::string(kMaxComponentBytes, 'a')},
      // Stray continuation bytes (not UTF-8) have no boundary to keep: cut at
      // the limit, never down to nothing or to a dot.
      {std::string(300, '\x80'), std::string(kMaxComponentBytes, '\x80')},
      {"." + std::string(300, '\x80'), "." + std::string(kMaxComponentBytes - 1, '\x80')},
  };
  for (const auto& c : cases) EXPECT_EQ(checkedComponent(c.filename), c.component) << c.filename;
  // A cut never splits a UTF-8 sequence: 128 two-byte characters are 256 bytes.
  std::string accents;
  for (int i = 0; i < 128; ++i) accents += "\u00e9";
  EXPECT_EQ(checkedComponent(accents).size(), 254u);
  EXPECT_EQ(numberedComponent("report.pdf", 2), "report (2).pdf");
  EXPECT_EQ(numberedComponent(".bashrc", 3), ".bashrc (3)");
  EXPECT_LE(numberedComponent(checkedComponent(longName), 12).size(), kMaxComponentBytes);
}

TEST(LocalNameTest, NumberedAlternativesAreRecognisedOnlyInTheirExactForm) {
  const std::string longName = checkedComponent(std::string(300, 'a') + ".txt");
  for (const std::string& component : {std::string("report.pdf"), std::string(".bashrc"), longName,
                                       std::string("a.b (3)"), std::string("x (2).tar (9)")}) {
    const std::string prefix = numberedPrefix(component);
    for (const std::size_t number : {2u, 9u, 10u, 12345u}) {
      const std::string numbered = numberedComponent(component, number);
      EXPECT_TRUE(numbered.starts_with(prefix)) << numbered;
      EXPECT_EQ(alternativeNumber(component, numbered), number) << numbered;
    }
  }
  for (const std::string name : {"report.pdf", "report (1).pdf", "report (02).pdf", "report (2) .pdf",
                                 "report (2).pdf.pdf", "report (x).pdf", "report (2).txt", "report (+2).pdf",
                                 "report (99999999999999999999).pdf"}) {
    EXPECT_FALSE(alternativeNumber("report.pdf", name)) << name;
  }
  // Either normal form composes to the same bytes; other bytes have no form.
  EXPECT_EQ(composedForm("caf\u00e9"), "caf\u00e9");
  EXPECT_EQ(composedForm("cafe\u0301"), "caf\u00e9");
  EXPECT_FALSE(composedForm("caf\xe9"));
}

TEST_F(ReplicaTest, CollidingAndUnsafeNamesAllStayReachable) {
  report({file("a", root(), "Notes"), file("b", root(), "Notes"), file("c", root(), "a/b"),
          file("d", root(), ".."), folder("e", root(), "Notes (2)")});
  const std::vector<std::string> names = childNames(root());
  EXPECT_EQ(names, (std::vector<std::string>{"Notes", "Notes (2)", "Notes (2) (2)", "a\u2215b", "\u2025"}));
  for (const std::string id : {"a", "b", "c", "d", "e"}) {
    const auto path = replica_->visiblePath(ItemIdentifier(id));
    ASSERT_TRUE(path) << id;
    EXPECT_EQ(replica_->resolve(*path), ItemIdentifier(id));
  }
  // A name stays with its item while the item keeps its name.
  report({file("a", root(), "Notes", "c2")});
  EXPECT_EQ(replica_->item(ItemIdentifier("a"))->localName, "Notes");
}

TEST_F(ReplicaTest, ChildrenComeInTheByteOrderOfTheirNamesWhateverOrderTheyWereReportedIn) {
  // Reported in an order unlike the names', so the rows' numbers are too;
  // capitals, digits, spaces, prefixes and bytes above 0x7F are ordered by
  // byte, and so are long names that differ only after their first 8 or 16
  // bytes, or end there.
  const std::vector<std::string> reported{"b", "\u00e9t\u00e9", "a long name, part 2", "0123456789abcdef0", "B", "ab",
                                          "10", "012345678", "a b", "a", "a long name, part", "9", "0123456789abcdef",
                                          "Z", "e\u0301", "01234567", "a long name, part 10", "0123456789abcdeF", "a"};
  std::vector<ItemProperties> items;
  for (std::size_t index = 0; index < reported.size(); ++index) {
    items.push_back(file("i" + std::to_string(index), root(), reported[index]));
  }
  report(items);
  replica_->removeLocal(ItemIdentifier("i6"));  // "10": removed here, so hidden
  const std::vector<std::string> expected{"01234567",
                                          "012345678",
                                          "0123456789abcdeF",
                                          "0123456789abcdef",
                                          "0123456789abcdef0",
                                          "9",
                                          "B",
                                          "Z",
                                          "a",
                                          "a (2)",
                                          "a b",
                                          "a long name, part",
                                          "a long name, part 10",
                                          "a long name, part 2",
                                          "ab",
                                          "b",
                                          "e\u0301",
                                          "\u00e9t\u00e9"};
  EXPECT_EQ(childNames(root()), expected);
  // The same order as the (parent, local_name) index gives, hidden rows aside.
  std::vector<std::string> indexed;
  for (const ReplicaItem& child : replica_->childrenIncludingHidden(root())) {
    if (child.pending != PendingChange::remove) indexed.push_back(child.localName);
  }
  EXPECT_EQ(indexed, expected);
}

TEST_F(ReplicaTest, AFolderListsItsVisibleRowsWholeWhereverTheyLieAmongOtherFolders) {
  // The rows of two folders interleave, so neither folder's rows run
  // unbroken, and hidden rows sit in the middle of those runs: each folder
  // lists exactly its visible rows, each with its own values, by name.
  std::vector<ItemProperties> items{folder("f", root(), "f"), folder("lost", ItemIdentifier("nowhere"), "lost")};
  for (int index = 0; index < 12; ++index) {
    const std::string name = std::to_string((index * 7) % 12);
    items.push_back(file("r" + std::to_string(index), root(), "root " + name, "root " + name));
    items.push_back(file("f" + std::to_string(index), ItemIdentifier("f"), "in f " + name, "f " + name));
    if (index % 4 == 1) items.push_back(file("l" + std::to_string(index), ItemIdentifier("lost"), "x", "x"));
  }
  report(items);
  replica_->removeLocal(ItemIdentifier("r3"));
  replica_->removeLocal(ItemIdentifier("f0"));
  replica_->removeLocal(ItemIdentifier("f11"));

  for (const ItemIdentifier& parent : {root(), ItemIdentifier("f"), ItemIdentifier("lost")}) {
    std::vector<ReplicaItem> visible;
    for (ReplicaItem& child : replica_->childrenIncludingHidden(parent)) {
      if (child.attached && child.pending != PendingChange::remove) visible.push_back(std::move(child));
    }
    EXPECT_EQ(replica_->children(parent), visible) << parent.rawValue();
  }
  EXPECT_EQ(replica_->children(root()).size(), 12u);  // "f" and 11 files
  EXPECT_EQ(replica_->children(ItemIdentifier("f")).size(), 10u);
  EXPECT_TRUE(replica_->children(ItemIdentifier("lost")).empty());
  for (const ReplicaItem& child : replica_->children(ItemIdentifier("f"))) {
    EXPECT_EQ(child.localName, "in " + std::string(textOf(child.properties.version->content)))
        << child.properties.identifier.rawValue();
  }
}

TEST_F(ReplicaTest, ManySameNamedItemsEachTakeAFreeNumber) {
  std::vector<ItemProperties> same;
  for (int i = 0; i < 300; ++i) same.push_back(file("n" + std::to_string(i), root(), "same.txt"));
  // Siblings that only look numbered do not take a number.
  same.push_back(file("odd1", root(), "same (07).txt"));
  same.push_back(file("odd2", root(), "same (5) copy.txt"));
  // An extension holding what looks like a number does not mislead the count.
  for (int i = 0; i < 3; ++i) same.push_back(file("e" + std::to_string(i), root(), "v.b (3)"));
  report(same);
  EXPECT_EQ(replica_->item(ItemIdentifier("e2"))->localName, "v (3).b (3)");
  EXPECT_EQ(replica_->item(ItemIdentifier("n0"))->localName, "same.txt");
  EXPECT_EQ(replica_->item(ItemIdentifier("n1"))->localName, "same (2).txt");
  EXPECT_EQ(replica_->item(ItemIdentifier("n299"))->localName, "same (300).txt");

  // Numbers given up leave gaps: later items still get free alternatives.
  report({}, {ItemIdentifier("n6"), ItemIdentifier("n298")});
  report({file("late", root(), "same.txt"), file("later", root(), "same.txt"), file("last", root(), "same.txt")});
  std::set<std::size_t> numbers;
  for (const std::string id : {"late", "later", "last"}) {
    const auto number = alternativeNumber("same.txt", replica_->item(ItemIdentifier(id))->localName);
    ASSERT_TRUE(number) << id;
    numbers.insert(*number);
  }
  EXPECT_EQ(numbers.size(), 3u);
  EXPECT_EQ(replica_->children(root()).size(), 306u);
}

TEST_F(ReplicaTest, NamesResolveInEitherNormalForm) {
  const std::string composed = "caf\u00e9";
  const std::string decomposed = "cafe\u0301";
  report({folder("c", root(), composed), file("d", ItemIdentifier("c"), decomposed + ".txt")});
  for (const auto& spelling : {composed, decomposed}) {
    EXPECT_EQ(replica_->resolve({spelling}), ItemIdentifier("c"));
    EXPECT_EQ(replica_->resolve({spelling, decomposed + ".txt"}), ItemIdentifier("d"));
    EXPECT_EQ(replica_->resolve({spelling, composed + ".txt"}), ItemIdentifier("d"));
  }
  EXPECT_FALSE(replica_->resolve({"cafe"}));
  // The decomposed name is found by its composed form after a rename and a reopening.
  ItemProperties renamed = file("d", ItemIdentifier("c"), "nai\u0308ve.txt");
  report({renamed});
  replica_ = std::make_unique<Replica>(dir_.path() / "replica");
  EXPECT_EQ(replica_->resolve({composed, "na\u00efve.txt"}), ItemIdentifier("d"));
  EXPECT_FALSE(replica_->resolve({composed, decomposed + ".txt"}));
}

TEST_F(ReplicaTest, SelfParentsCyclesAndMissingParentsStayOutOfTheTree) {
  report({folder("self", ItemIdentifier("self"), "Self"), folder("x", ItemIdentifier("y"), "X"),
          folder("y", ItemIdentifier("x"), "Y"), file("orphan", ItemIdentifier("later"), "O")});
  EXPECT_FALSE(attached("self"));
  EXPECT_FALSE(attached("x"));
  EXPECT_FALSE(attached("y"));
  EXPECT_FALSE(attached("orphan"));
  EXPECT_FALSE(replica_->visiblePath(ItemIdentifier("x")));
  EXPECT_EQ(replica_->detachedItems().size(), 4u);

  // The parent arrives: the orphan joins the tree. Breaking the cycle attaches both.
  report({folder("later", root(), "Later"), folder("x", root(), "X")});
  EXPECT_TRUE(attached("orphan"));
  EXPECT_TRUE(attached("x"));
  EXPECT_TRUE(attached("y"));
  EXPECT_EQ(replica_->visiblePath(ItemIdentifier("y")), (std::vector<std::string>{"X", "Y"}));

  // Moving a folder into its own descendant detaches that whole subtree.
  report({folder("x", ItemIdentifier("y"), "X")});
  EXPECT_FALSE(attached("x"));
  EXPECT_FALSE(attached("y"));
  EXPECT_FALSE(replica_->hasPendingBelow(ItemIdentifier("x")));
  EXPECT_TRUE(childNames(root()) == (std::vector<std::string>{"Later"}));
}

TEST_F(ReplicaTest, AListingRemovesWhatItNoLongerReportsButKeepsLocalData) {
  const std::int64_t first = replica_->beginListing(kWorkingSet);
  report({folder("f", root(), "F"), file("clean", ItemIdentifier("f"), "clean"),
          file("edited", ItemIdentifier("f"), "edited")});
  replica_->finishListing(kWorkingSet, first, bytesOf("anchor-1"));
  EXPECT_EQ(replica_->container(kWorkingSet).anchor, bytesOf("anchor-1"));
  EXPECT_TRUE(replica_->container(kWorkingSet).listed);

  ItemProperties changed = file("edited", ItemIdentifier("f"), "edited");
  changed.size = 5;
  replica_->modifyLocal(ItemIdentifier("edited"), kFieldContents, changed,
                        writeFile(replica_->temporaryDirectory() / "new", "local"));

  // The service lost the folder: the clean file goes, the edited one and its
  // folder come back as new local items, with the edit intact.
  const std::int64_t second = replica_->beginListing(kWorkingSet);
  replica_->finishListing(kWorkingSet, second, bytesOf("anchor-2"));
  EXPECT_FALSE(replica_->item(ItemIdentifier("clean")));
  EXPECT_FALSE(replica_->item(ItemIdentifier("edited")));
  const std::vector<ReplicaItem> pending = replica_->pendingChanges();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].properties.filename, "F");
  EXPECT_EQ(pending[1].properties.filename, "edited");
  EXPECT_EQ(pending[1].properties.parent, pending[0].properties.identifier);
  EXPECT_EQ(pending[0].pending, PendingChange::create);
  EXPECT_EQ(pending[1].pending, PendingChange::create);
  EXPECT_EQ(readFile(replica_->contentPath(pending[1])), "local");
  EXPECT_EQ(replica_->visiblePath(pending[1].properties.identifier),
            (std::vector<std::string>{"F", "edited"}));
}

// A listing or a batch is asked for at one moment and applied later; what
// happened here in between (a creation, a rename and its answer, a removal
// acknowledged) must not be undone by it.
TEST_F(ReplicaTest, AReportNeverUndoesWhatChangedHereAfterItWasAskedFor) {
  const ItemIdentifier f("f");
  const std::int64_t first = replica_->beginListing(f);
  report({folder("f", root(), "F")});
  replica_->applyReport(f, {}, {file("lock", f, "config.lock"), file("old", f, "config")}, std::nullopt, first);
  replica_->finishListing(f, first, bytesOf("a1"));

  // A second listing begins; meanwhile "config.lock" is renamed over
  // "config" (old removed, the rename answered) and a new file is created
  // and answered.
  const std::int64_t second = replica_->beginListing(f);
  replica_->removeLocal(ItemIdentifier("old"));
  replica_->acknowledgeRemoval(ItemIdentifier("old"));
  ItemProperties moved = file("lock", f, "config");
  const ReplicaItem renamed = replica_->modifyLocal(ItemIdentifier("lock"), kFieldFilename, moved, std::nullopt);
  replica_->acknowledge(renamed.properties.identifier, renamed.changeSerial, moved, 0);
  const ReplicaItem created = replica_->createLocal(file("", f, "new.txt"),
                                                    writeFile(replica_->temporaryDirectory() / "n", "new"));
  replica_->acknowledge(created.properties.identifier, created.changeSerial, file("srv-new", f, "new.txt"), 0);

  // Its page was read before all that: the old names, the removed item.
  replica_->applyReport(f, {}, {file("lock", f, "config.lock"), file("old", f, "config")}, std::nullopt, second);
  replica_->finishListing(f, second, bytesOf("a2"));
  EXPECT_EQ(childNames(f), (std::vector<std::string>{"config", "new.txt"}));
  EXPECT_EQ(replica_->resolve({"F", "config"}), ItemIdentifier("lock"));
  EXPECT_FALSE(replica_->item(ItemIdentifier("old")));

  // A batch asked for before a later rename does not undo it; one asked for after it applies.
  const std::int64_t asked = replica_->reportMark();
  moved.filename = "config.new";
  const ReplicaItem again = replica_->modifyLocal(ItemIdentifier("lock"), kFieldFilename, moved, std::nullopt);
  replica_->acknowledge(again.properties.identifier, again.changeSerial, moved, 0);
  replica_->applyReport(f, {}, {file("lock", f, "config")}, std::nullopt, asked);
  replica_->applyReport(f, {ItemIdentifier("lock")}, {}, std::nullopt, asked);
  EXPECT_EQ(childNames(f), (std::vector<std::string>{"config.new", "new.txt"}));
  replica_->applyReport(f, {ItemIdentifier("srv-new")}, {file("lock", f, "config.old")}, std::nullopt,
                        replica_->reportMark());
  EXPECT_EQ(childNames(f), (std::vector<std::string>{"config.old"}));

  // Without a listing mark, a later listing still removes what it no longer reports.
  const std::int64_t third = replica_->beginListing(f);
  replica_->finishListing(f, third, bytesOf("a3"));
  EXPECT_TRUE(childNames(f).empty());
}

// User info is stored as a JSON object: what goes in comes back, whatever its
// keys, and the text is the JSON library's, so that rows written either way
// read alike.
TEST_F(ReplicaTest, UserInfoComesBackAsItWasStoredWhateverItsKeys) {
  const std::map<std::string, bool> cases[] = {
      {},
      {{"canShare", false}, {"canView", true}},
      {{"", true}, {"a b", false}},
      {{"quote\"d", true}, {"back\\slash", false}, {"\u00e9t\u00e9", true}, {"tab\t", false}},
  };
  int n = 0;
  for (const auto& userInfo : cases) {
    const std::string id = "u" + std::to_string(++n);
    ItemProperties item = file(id, root(), id);
    item.userInfo = userInfo;
    report({item});
    EXPECT_EQ(replica_->item(item.identifier)->properties.userInfo, userInfo) << ::testing::PrintToString(userInfo);
  }

  database::Database raw(dir_.path() / "replica" / "replica.sqlite");
  EXPECT_EQ(raw.read([](database::ReadTransaction& tx) {
              return tx.queryValue<std::string>("SELECT user_info FROM items WHERE identifier = 'u2'");
            }),
            R"({"canShare":false,"canView":true})");
  raw.write([](database::WriteTransaction& tx) {
    tx.execute("UPDATE items SET user_info = ? WHERE identifier = 'u2'", std::string(R"({ "canView" : true, "x": 1 })"));
  });
  EXPECT_EQ(replica_->item(ItemIdentifier("u2"))->properties.userInfo, (std::map<std::string, bool>{{"canView", true}}));
}

// The listing's last pages are written with its anchor: what they report is
// there, what the listing no longer reports is gone, and what was created here
// meanwhile stays, all from the one call that ends the listing.
TEST_F(ReplicaTest, AListingEndsWithItsLastItemsItsStaleRemovalsAndItsAnchorTogether) {
  const ItemIdentifier f("f");
  report({folder("f", root(), "F")});
  const std::int64_t first = replica_->beginListing(f);
  replica_->finishListing(f, first, bytesOf("a1"), {file("gone", f, "gone.txt"), file("kept", f, "kept.txt")});
  EXPECT_EQ(childNames(f), (std::vector<std::string>{"gone.txt", "kept.txt"}));
  EXPECT_EQ(replica_->container(f).anchor, bytesOf("a1"));

  const std::int64_t second = replica_->beginListing(f);
  replica_->applyReport(f, {}, {file("kept", f, "kept.txt")}, std::nullopt, second);
  replica_->createLocal(file("", f, "local.txt"), writeFile(replica_->temporaryDirectory() / "l", "local"));
  EXPECT_FALSE(replica_->container(f).listed);
  replica_->finishListing(f, second, bytesOf("a2"), {file("last", f, "last.txt")});
  EXPECT_EQ(childNames(f), (std::vector<std::string>{"kept.txt", "last.txt", "local.txt"}));
  EXPECT_EQ(replica_->container(f).anchor, bytesOf("a2"));
  EXPECT_TRUE(replica_->container(f).listed);
}

TEST_F(ReplicaTest, AnItemMovedHereLeavesTheListingsOfItsOldFolder) {
  const ItemIdentifier f("f");
  report({folder("f", root(), "F"), folder("g", root(), "G")});
  const std::int64_t first = replica_->beginListing(f);
  replica_->applyReport(f, {}, {file("x", f, "x.txt"), file("y", f, "y.txt")}, std::nullopt, first);
  replica_->finishListing(f, first, bytesOf("a1"));

  // x moves to G; a listing of F asked for before the move still reports it there.
  const std::int64_t second = replica_->beginListing(f);
  ItemProperties moved = file("x", ItemIdentifier("g"), "x.txt");
  const ReplicaItem changed = replica_->modifyLocal(ItemIdentifier("x"), kFieldParent, moved, std::nullopt);
  replica_->acknowledge(changed.properties.identifier, changed.changeSerial, moved, 0);
  replica_->applyReport(f, {}, {file("x", f, "x.txt"), file("y", f, "y.txt")}, std::nullopt, second);
  replica_->finishListing(f, second, bytesOf("a2"));
  // Later listings of F, without it, leave it in G.
  const std::int64_t third = replica_->beginListing(f);
  replica_->applyReport(f, {}, {file("y", f, "y.txt")}, std::nullopt, third);
  replica_->finishListing(f, third, bytesOf("a3"));
  EXPECT_EQ(childNames(f), (std::vector<std::string>{"y.txt"}));
  EXPECT_EQ(childNames(ItemIdentifier("g")), (std::vector<std::string>{"x.txt"}));
}

TEST_F(ReplicaTest, AFolderMadeHereIsCompleteWithoutAListing) {
  const ReplicaItem made = replica_->createLocal(folder("", root(), "Offline"), std::nullopt);
  EXPECT_TRUE(replica_->container(made.properties.identifier).listed);
  replica_->acknowledge(made.properties.identifier, made.changeSerial, folder("srv-o", root(), "Offline"), 0);
  EXPECT_TRUE(replica_->container(ItemIdentifier("srv-o")).listed);
  EXPECT_FALSE(replica_->container(made.properties.identifier).listed);
  // Gone, it takes its listing state with it: an identifier seen again is listed afresh.
  replica_->removeLocal(ItemIdentifier("srv-o"));
  replica_->acknowledgeRemoval(ItemIdentifier("srv-o"));
  EXPECT_FALSE(replica_->container(ItemIdentifier("srv-o")).listed);
}

// A change recorded under a new folder whose creation was answered just
// before (its temporary identifier gone) is refused, never put out of the
// tree: the caller looks the folder up again.
TEST_F(ReplicaTest, AChangeUnderAFolderWhoseIdentifierWasReplacedIsRefused) {
  const ReplicaItem made = replica_->createLocal(folder("", root(), "objects"), std::nullopt);
  const ItemIdentifier temporary = made.properties.identifier;
  replica_->acknowledge(temporary, made.changeSerial, folder("srv-objects", root(), "objects"), 0);

  EXPECT_THROW(replica_->createLocal(folder("", temporary, "3f"), std::nullopt), fp::Error);
  EXPECT_THROW(replica_->createLocal(file("", temporary, "pack", "x"),
                                     writeFile(replica_->temporaryDirectory() / "p", "pack")),
               fp::Error);
  const ReplicaItem loose = replica_->createLocal(file("", root(), "loose", "x"),
                                                  writeFile(replica_->temporaryDirectory() / "l", "loose"));
  ItemProperties moved = loose.properties;
  moved.parent = temporary;
  EXPECT_THROW(replica_->modifyLocal(loose.properties.identifier, kFieldParent, moved, std::nullopt), fp::Error);
  EXPECT_EQ(replica_->item(loose.properties.identifier)->properties.parent, root());

  // Under its final identifier all of them are recorded, in the tree.
  replica_->createLocal(folder("", ItemIdentifier("srv-objects"), "3f"), std::nullopt);
  moved.parent = ItemIdentifier("srv-objects");
  replica_->modifyLocal(loose.properties.identifier, kFieldParent, moved, std::nullopt);
  EXPECT_EQ(childNames(ItemIdentifier("srv-objects")), (std::vector<std::string>{"3f", "loose"}));
}

TEST_F(ReplicaTest, ACreatedItemTakesItsFinalIdentifierAndKeepsNewerChanges) {
  ItemProperties newFolder = folder("", root(), "New");
  const ReplicaItem created = replica_->createLocal(newFolder, std::nullopt);
  ASSERT_EQ(created.pending, PendingChange::create);
  ItemProperties inside = file("", created.properties.identifier, "inside.txt");
  const ReplicaItem child =
      replica_->createLocal(inside, writeFile(replica_->temporaryDirectory() / "x", "hello"));

  // The folder's answer: final identifier; the child now points to it.
  replica_->acknowledge(created.properties.identifier, created.changeSerial,
                        folder("srv-1", root(), "New"), 0);
  EXPECT_FALSE(replica_->item(created.properties.identifier));
  EXPECT_EQ(replica_->item(ItemIdentifier("srv-1"))->pending, PendingChange::none);
  EXPECT_EQ(replica_->item(child.properties.identifier)->properties.parent, ItemIdentifier("srv-1"));

  // A rename while the child's create was on its way is sent after it.
  ItemProperties renamed = inside;
  renamed.filename = "renamed.txt";
  replica_->modifyLocal(child.properties.identifier, kFieldFilename, renamed, std::nullopt);
  replica_->acknowledge(child.properties.identifier, child.changeSerial,
                        file("srv-2", ItemIdentifier("srv-1"), "inside.txt", "v1"), 0);
  const ReplicaItem after = *replica_->item(ItemIdentifier("srv-2"));
  EXPECT_EQ(after.pending, PendingChange::modify);
  EXPECT_TRUE(after.pendingFields & kFieldFilename);
  EXPECT_EQ(after.properties.filename, "renamed.txt");
  EXPECT_EQ(after.baseVersion, (StoredVersion{bytesOf("v1"), bytesOf("1")}));
  EXPECT_EQ(readFile(replica_->contentPath(after)), "hello");
}

TEST_F(ReplicaTest, FetchedContentsNeverReplaceADirtyCopyAndDirtyItemsAreNotEvicted) {
  report({file("f", root(), "f.txt")});
  const std::int64_t serial = replica_->item(ItemIdentifier("f"))->changeSerial;
  ASSERT_TRUE(replica_->storeFetched(file("f", root(), "f.txt"), serial,
                                     writeFile(replica_->temporaryDirectory() / "a", "remote")));
  ReplicaItem item = *replica_->item(ItemIdentifier("f"));
  EXPECT_EQ(item.content, ContentState::materialized);
  EXPECT_EQ(replica_->materializedItems().size(), 1u);

  ItemProperties edit = item.properties;
  edit.size = 5;
  replica_->modifyLocal(item.properties.identifier, kFieldContents, edit,
                        writeFile(replica_->temporaryDirectory() / "b", "local"));
  const std::filesystem::path late = writeFile(replica_->temporaryDirectory() / "c", "older");
  EXPECT_FALSE(replica_->storeFetched(file("f", root(), "f.txt"), serial, late));
  EXPECT_FALSE(std::filesystem::exists(late));
  item = *replica_->item(ItemIdentifier("f"));
  EXPECT_EQ(readFile(replica_->contentPath(item)), "local");
  EXPECT_THROW(replica_->evict(item.properties.identifier), POSIXError);
  EXPECT_THROW(replica_->evict(ItemIdentifier("unknown")), fp::Error);
}

// Evicting or reverting an item drops its contents while its row lives on: a
// write recording new contents for it right after must keep them.
TEST_F(ReplicaTest, ContentsWrittenRightAfterAnEvictionOrARevertAreKept) {
  const struct {
    const char* what;
    bool dirty;  // a local change is pending (reverted), else the copy is downloaded (evicted)
    std::function<void(Replica&, const ItemIdentifier&)> drop;
  } cases[] = {
      {"evict", false, [](Replica& replica, const ItemIdentifier& id) { replica.evict(id); }},
      {"revert", true,
       [](Replica& replica, const ItemIdentifier& id) { replica.revert(id, file(id.rawValue(), root(), "f.txt")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ItemIdentifier id(std::string("f-") + c.what);
    report({file(id.rawValue(), root(), "f.txt")});
    ASSERT_TRUE(replica_->storeFetched(file(id.rawValue(), root(), "f.txt"), replica_->item(id)->changeSerial,
                                       writeFile(replica_->temporaryDirectory() / "fetched", "downloaded")));
    ItemProperties edit = replica_->item(id)->properties;
    if (c.dirty) {
      replica_->modifyLocal(id, kFieldContents, edit, writeFile(replica_->temporaryDirectory() / "edit", "edited"));
    }
    bool wrote = false;
    beforeNextRemoval = [&] {
      replica_->modifyLocal(id, kFieldContents, edit, writeFile(replica_->temporaryDirectory() / "fresh", "fresh"));
      wrote = true;
    };
    c.drop(*replica_, id);
    beforeNextRemoval = nullptr;
    ASSERT_TRUE(wrote);
    const ReplicaItem item = *replica_->item(id);
    EXPECT_EQ(item.content, ContentState::dirty);
    EXPECT_EQ(readFile(replica_->contentPath(item)), "fresh");
  }
  // Nothing is left aside.
  for (const auto& entry : std::filesystem::directory_iterator(replica_->temporaryDirectory())) {
    ADD_FAILURE() << entry.path();
  }
}

// A process killed between setting contents aside and committing (or
// between committing and removing them) leaves them in the temporary folder.
TEST_F(ReplicaTest, ContentsSetAsideByAKilledProcessGoBackOnlyWhenTheirChangeNeverCommitted) {
  report({file("kept", root(), "kept.txt"), file("evicted", root(), "evicted.txt")});
  for (const char* id : {"kept", "evicted"}) {
    ASSERT_TRUE(replica_->storeFetched(file(id, root(), std::string(id) + ".txt"), replica_->item(ItemIdentifier(id))->changeSerial,
                                       writeFile(replica_->temporaryDirectory() / "fetched", id)));
  }
  const ReplicaItem kept = *replica_->item(ItemIdentifier("kept"));
  const ReplicaItem evicted = *replica_->item(ItemIdentifier("evicted"));
  // "kept": set aside, never committed. "evicted": committed, never removed.
  std::filesystem::rename(replica_->contentPath(kept),
                          replica_->temporaryDirectory() / ("aside-" + std::to_string(kept.row) + "-1"));
  std::filesystem::copy_file(replica_->contentPath(evicted),
                             replica_->temporaryDirectory() / ("aside-" + std::to_string(evicted.row) + "-2"));
  replica_->evict(ItemIdentifier("evicted"));

  replica_ = std::make_unique<Replica>(dir_.path() / "replica");
  EXPECT_EQ(readFile(replica_->contentPath(*replica_->item(ItemIdentifier("kept")))), "kept");
  EXPECT_EQ(replica_->item(ItemIdentifier("evicted"))->content, ContentState::dataless);
  EXPECT_FALSE(std::filesystem::exists(replica_->contentPath(evicted)));
  EXPECT_TRUE(std::filesystem::is_empty(replica_->temporaryDirectory()));
}

TEST_F(ReplicaTest, NewContentsOnTheServiceMakeAMaterializedCopyStaleAndWanted) {
  report({file("f", root(), "f.txt", "c1")});
  ASSERT_TRUE(replica_->storeFetched(file("f", root(), "f.txt", "c1"), 0,
                                     writeFile(replica_->temporaryDirectory() / "a", "one")));
  report({file("f", root(), "f.txt", "c2")});
  const ReplicaItem item = *replica_->item(ItemIdentifier("f"));
  EXPECT_EQ(item.content, ContentState::dataless);
  EXPECT_TRUE(item.fetchWanted);
  EXPECT_FALSE(std::filesystem::exists(replica_->contentPath(item)));
  replica_->evict(item.properties.identifier);
  EXPECT_TRUE(replica_->wantedFetches().empty());
}

TEST_F(ReplicaTest, ALocalRemovalHidesTheSubtreeUntilAcknowledgedAndSurvivesReopening) {
  report({folder("f", root(), "F"), file("g", ItemIdentifier("f"), "g")});
  replica_->removeLocal(ItemIdentifier("f"));
  EXPECT_TRUE(childNames(root()).empty());
  EXPECT_FALSE(replica_->visiblePath(ItemIdentifier("g")));
  EXPECT_TRUE(replica_->hasPendingBelow(root()));

  replica_ = std::make_unique<Replica>(dir_.path() / "replica");
  ASSERT_EQ(replica_->pendingChanges().size(), 1u);
  EXPECT_EQ(replica_->pendingChanges()[0].pending, PendingChange::remove);
  replica_->acknowledgeRemoval(ItemIdentifier("f"));
  EXPECT_FALSE(replica_->item(ItemIdentifier("g")));
  EXPECT_FALSE(replica_->hasPendingBelow(root()));
}

// A creation may reach the service from the moment it is sent: removed
// after that, it stays a removal (its name free for a new item) until its
// answer tells which item on the service to remove.
TEST_F(ReplicaTest, ACreationRemovedAfterItWasSentStaysARemovalOfTheAnsweredItem) {
  const auto made = [&](const std::string& name) {
    return replica_->createLocal(file("", root(), name), writeFile(replica_->temporaryDirectory() / name, name));
  };
  const ReplicaItem unsent = made("unsent");
  replica_->removeLocal(unsent.properties.identifier);
  EXPECT_FALSE(replica_->item(unsent.properties.identifier));
  EXPECT_FALSE(replica_->recordAttempt(unsent.properties.identifier));

  const ReplicaItem sent = made("x");
  ASSERT_TRUE(replica_->recordAttempt(sent.properties.identifier));
  ItemProperties edited = sent.properties;
  edited.size = 6;
  replica_->modifyLocal(sent.properties.identifier, kFieldContents, edited,
                        writeFile(replica_->temporaryDirectory() / "edit", "edited"));
  EXPECT_EQ(replica_->item(sent.properties.identifier)->attempts, 1);  // sent again, it may exist already

  replica_->removeLocal(sent.properties.identifier);
  EXPECT_EQ(replica_->item(sent.properties.identifier)->pending, PendingChange::remove);
  EXPECT_TRUE(childNames(root()).empty());
  const ReplicaItem again = made("x");
  EXPECT_EQ(again.localName, "x");

  replica_->acknowledge(sent.properties.identifier, sent.changeSerial, file("srv", root(), "x", "v1"), 0);
  const ReplicaItem answered = *replica_->item(ItemIdentifier("srv"));
  EXPECT_EQ(answered.pending, PendingChange::remove);
  EXPECT_EQ(answered.baseVersion, (StoredVersion{bytesOf("v1"), bytesOf("1")}));
  EXPECT_EQ(childNames(root()), (std::vector<std::string>{"x"}));
  replica_->acknowledgeRemoval(ItemIdentifier("srv"));
  EXPECT_EQ(replica_->item(again.properties.identifier)->localName, "x");
  EXPECT_EQ(replica_->pendingChanges().size(), 1u);
}

// A row's number names the item's content file, which is removed after the
// transaction that erased the row: a number handed out again would let that
// removal take another item's contents (and a draft or the sender still
// holding the number would reach the wrong item).
TEST_F(ReplicaTest, ARowNumberIsNeverHandedOutTwice) {
  std::set<std::int64_t> used;
  const auto created = [&](const std::string& name) {
    const ReplicaItem item = replica_->createLocal(
        file("", root(), name), writeFile(replica_->temporaryDirectory() / name, name));
    EXPECT_TRUE(used.insert(item.row).second) << name;
    return item;
  };
  created("kept");
  // The newest row goes: an unsent creation removed here, then one the service removed.
  replica_->removeLocal(created("lock").properties.identifier);
  const ReplicaItem next = created("lock again");
  EXPECT_EQ(readFile(replica_->contentPath(next)), "lock again");
  report({file("srv", root(), "reported")});
  EXPECT_TRUE(used.insert(replica_->item(ItemIdentifier("srv"))->row).second);
  report({}, {ItemIdentifier("srv")});
  created("after a deletion");

  replica_ = std::make_unique<Replica>(dir_.path() / "replica");
  replica_->removeLocal(created("before reopening").properties.identifier);
  replica_ = std::make_unique<Replica>(dir_.path() / "replica");
  created("after reopening");
}

}  // namespace
}  // namespace vantrel::host
