// The walk over downloaded items, disk usage by allocated blocks, and the
// eviction of a workspace's trashed items, against the in-memory File
// Provider system and real files in a temporary folder.
#include "Vantrel/model/workspace_disk_usage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stop_token>

#include "Vantrel/model/finder_reveal.h"
#include "platform/base/error.h"
#include "platform/fileprovider/basic_item.h"
#include "platform/fileprovider/content_type.h"
#include "platform/fileprovider/error.h"
#include "platform/fileprovider/in_memory_manager.h"
#include "sync/account/account_test_support.h"

namespace vantrel {
namespace {

using testing::kRootA;
using testing::kWorkspaceA;
using testing::kWorkspaceB;

// In these identifiers 3a marks files the tests place in workspace A and 3b the one in workspace
// B.
constexpr const char* kFileA1 = "3a000000-0000-4000-8000-000000000001";
constexpr const char* kFileA2 = "3a000000-0000-4000-8000-000000000002";
constexpr const char* kFileA3 = "3a000000-0000-4000-8000-000000000003";
constexpr const char* kFileB1 = "3b000000-0000-4000-8000-000000000001";

// Left without a type, the item counts as a file in the walk, so tests pass a type only where it
// matters.
std::shared_ptr<const fp::Item> item(const fp::ItemIdentifier& id, const fp::ItemIdentifier& parent,
                                     std::optional<fp::ContentType> type = std::nullopt) {
  return std::make_shared<fp::BasicItem>(fp::BasicItem::Properties{id, parent, "name", std::move(type)});
}

// Joins a real AccountMount, the in-memory File Provider system and a folder of real files. Tests
// create files, register them with materialize(), then call the functions under test through
// `manager`.
class DiskUsageTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // Uses settings(), so it comes after the base fixture's SetUp.
    account.emplace(settings(), testing::sampleCatalog(), std::nullopt);
    domain = account->domain(settings().mode());
    system.registerDomain(domain);
    manager = system.managerFor(domain, {});
    folder = root_ / "visible";
    std::filesystem::create_directories(folder);
  }

  fp::ItemIdentifier id(const char* workspace, const char* itemID) const {
    const auto& entries = account->catalog().workspaces;
    // Any argument other than kWorkspaceA picks the second entry, so the sample catalog must list
    // A first and B second, and this helper serves only those two.
    const auto& entry = std::string(workspace) == kWorkspaceA ? entries[0] : entries[1];
    return account->identifier(entry.workspace, itemID);
  }

  // A file of `size` bytes written in full (allocated), or only its length
  // set (sparse, as a dataless placeholder is).
  std::filesystem::path file(const std::string& name, std::size_t size, bool allocated) {
    const std::filesystem::path path = folder / name;
    std::ofstream out(path, std::ios::binary);
    if (allocated) {
      // The stream is flushed and closed when the function returns, so the caller's lstat sees the
      // complete file.
      out << std::string(size, 'x');
    } else {
      // Opening the stream has already created an empty file, which resize_file needs. It then
      // extends the length without writing data, leaving a hole that takes no blocks where the
      // file system supports sparse files.
      out.close();
      std::filesystem::resize_file(path, size);
    }
    return path;
  }

  void materialize(std::vector<std::pair<std::shared_ptr<const fp::Item>, std::filesystem::path>> items) {
    std::vector<std::shared_ptr<const fp::Item>> list;
    for (auto& [entry, location] : items) {
      // An empty path registers no location, so the later lookup for that item fails as a missing
      // item. Eviction tests pass empty paths throughout because evicting needs no location.
      if (!location.empty()) system.setUserVisibleURL(domain.identifier, entry->itemIdentifier(), location);
      list.push_back(entry);
    }
    system.setMaterializedItems(domain.identifier, std::move(list));
  }

  static std::int64_t blocksOf(const std::filesystem::path& path) {
    struct stat status {};
    // A failed lstat marks the test failed but doesn't stop it; the zeroed struct then yields 0.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    // Read from the file system rather than worked out from the length, because the number of
    // blocks given to 100,000 bytes depends on the file system.
    return static_cast<std::int64_t>(status.st_blocks) * 512;
  }

  // Empty until SetUp fills it, since it is built from values that the base fixture provides.
  std::optional<AccountMount> account;
  fp::Domain domain;
  fp::InMemoryManager system;
  std::shared_ptr<fp::Manager> manager;
  std::filesystem::path folder;
};

TEST_F(DiskUsageTest, AllocatedSizeCountsBlocksOfRegularFilesOnly) {
  const auto full = file("full.bin", 100'000, true);
  const auto sparse = file("sparse.bin", 1'000'000, false);
  std::filesystem::create_symlink(full, folder / "link");
  EXPECT_EQ(allocatedSize(full), blocksOf(full));
  // Equality alone would also hold if both sides were 0, so this makes sure the written file
  // really has blocks.
  EXPECT_GT(allocatedSize(full), 0);
  EXPECT_EQ(allocatedSize(sparse), 0);  // a dataless placeholder has no blocks
  // The link's target has blocks, so 0 here shows that the link isn't followed.
  EXPECT_EQ(allocatedSize(folder / "link"), 0);
  EXPECT_EQ(allocatedSize(folder), 0);

  // Run twice: once to check the exception's type, and once to check that it is classed as a
  // missing item, which is what lets measureDiskUsage skip a vanished file.
  const auto missing = [&] { allocatedSize(folder / "gone"); };
  EXPECT_THROW(missing(), POSIXError);
  try {
    missing();
  } catch (...) {
    EXPECT_TRUE(isMissingItemError(std::current_exception()));
  }
}

TEST_F(DiskUsageTest, SumsAllocatedFilesOfRequestedWorkspaces) {
  const auto a1 = file("a1", 50'000, true);
  const auto a2 = file("a2", 70'000, true);
  const auto sparse = file("a3", 1'000'000, false);
  const auto b1 = file("b1", 30'000, true);
  // Workspace A gets a folder, an untyped file, a typed file and a sparse one, so only a1 and a2
  // add bytes. The foreign item points at a1's path, so counting it by mistake would add a1 twice.
  materialize({
      {item(id(kWorkspaceA, kRootA), fp::ItemIdentifier::rootContainer(), fp::ContentType::folder()), folder},
      {item(id(kWorkspaceA, kFileA1), id(kWorkspaceA, kRootA)), a1},
      {item(id(kWorkspaceA, kFileA2), id(kWorkspaceA, kRootA), fp::ContentType("text/plain")), a2},
      {item(id(kWorkspaceA, kFileA3), id(kWorkspaceA, kRootA)), sparse},
      {item(id(kWorkspaceB, kFileB1), fp::ItemIdentifier::rootContainer()), b1},
      {item(fp::ItemIdentifier("foreign-item"), fp::ItemIdentifier::rootContainer()), a1},
  });
  // Compares the whole map, which also proves that workspace B, present in the set but not
  // requested, gets no entry.
  EXPECT_EQ(measureDiskUsage(*manager, *account, {kWorkspaceA}, {}),
            (DiskUsageMap{{kWorkspaceA, WorkspaceDiskUsage::bytes(blocksOf(a1) + blocksOf(a2))}}));
  EXPECT_EQ(measureDiskUsage(*manager, *account, {kWorkspaceA, kWorkspaceB}, {}).at(kWorkspaceB),
            WorkspaceDiskUsage::bytes(blocksOf(b1)));
  EXPECT_TRUE(measureDiskUsage(*manager, *account, {}, {}).empty());
}

TEST_F(DiskUsageTest, MissingFilesAreSkippedAndOtherFailuresMarkOnlyTheirWorkspace) {
  const auto a1 = file("a1", 40'000, true);
  const auto blocker = file("plain", 10, true);
  const auto b1 = file("b1", 30'000, true);
  // A has one measurable file and two missing in different ways: a path that lstat can't find and
  // an item with no location. B's first item fails for real and its second is a good file, which
  // must not bring B back to a byte count.
  materialize({
      {item(id(kWorkspaceA, kFileA1), fp::ItemIdentifier::rootContainer()), a1},
      {item(id(kWorkspaceA, kFileA2), fp::ItemIdentifier::rootContainer()), folder / "vanished"},
      {item(id(kWorkspaceA, kFileA3), fp::ItemIdentifier::rootContainer()), {}},  // no location: no such item
      {item(id(kWorkspaceB, kFileB1), fp::ItemIdentifier::rootContainer()), blocker / "child"},  // ENOTDIR
      {item(id(kWorkspaceB, kRootA), fp::ItemIdentifier::rootContainer()), b1},
  });
  const DiskUsageMap usage = measureDiskUsage(*manager, *account, {kWorkspaceA, kWorkspaceB}, {});
  EXPECT_EQ(usage.at(kWorkspaceA), WorkspaceDiskUsage::bytes(blocksOf(a1)));
  // Stops the test here on failure, since a measured workspace has an empty message and the next
  // comparison would only add noise.
  ASSERT_FALSE(usage.at(kWorkspaceB).isAvailable());
  // The expected error carries the same "lstat" context that allocatedSize gives its own, so the
  // two descriptions match in full.
  EXPECT_EQ(usage.at(kWorkspaceB).message(), describeError(std::make_exception_ptr(POSIXError(ENOTDIR, "lstat"))).description);
}

// An enumerator of scripted pages that counts invalidations and can fail a
// page or stop the walk while a page is delivered.
class ScriptedEnumerator final : public fp::Enumerator {
 public:
  void invalidate() override { ++invalidations; }
  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override {
    EXPECT_EQ(observer->suggestedPageSize(), kMaterializedPageSize);
    // A page token is empty for the first page and otherwise holds the index in one byte, so the
    // walk sends an empty page, then {1}, then {2}.
    const std::size_t index = page.empty() ? 0 : static_cast<std::size_t>(page[0]);
    pagesAsked.push_back(index);
    // An unset failPage equals no index. The failing page ends before reporting any item.
    if (failPage == index) return observer->finishEnumeratingWithError(std::make_exception_ptr(
        fp::Error(fp::Error::serverUnreachable)));
    observer->didEnumerate({item(fp::ItemIdentifier("p" + std::to_string(index) + "a"), fp::ItemIdentifier::rootContainer())});
    // The stop falls between the page's two items, yet the page still finishes. The walk's wait
    // therefore returns the full batch, and the check before the first visit is what throws.
    if (stopAt == index) stop.request_stop();
    observer->didEnumerate({item(fp::ItemIdentifier("p" + std::to_string(index) + "b"), fp::ItemIdentifier::rootContainer())});
    // Page index 2 is the last of three: it finishes with no next page, which ends the walk.
    if (index + 1 == 3) return observer->finishEnumerating(std::nullopt);
    observer->finishEnumerating(fp::Page{static_cast<std::uint8_t>(index + 1)});
  }

  int invalidations = 0;
  std::vector<std::size_t> pagesAsked;
  std::optional<std::size_t> failPage;
  std::optional<std::size_t> stopAt;
  std::stop_source stop;
};

TEST(MaterializedWalk, InvalidatesOnSuccessFailureAndCancellation) {
  std::vector<std::string> seen;
  const auto visit = [&](const MaterializedItem& found) { seen.push_back(found.identifier.rawValue()); };

  ScriptedEnumerator complete;
  visitMaterializedItems(complete, visit, complete.stop.get_token());
  // Two items from each of three pages, in page order and in the order reported within a page.
  EXPECT_EQ(seen, (std::vector<std::string>{"p0a", "p0b", "p1a", "p1b", "p2a", "p2b"}));
  EXPECT_EQ(complete.invalidations, 1);

  ScriptedEnumerator failing;
  failing.failPage = 1;
  seen.clear();
  EXPECT_THROW(visitMaterializedItems(failing, visit, failing.stop.get_token()), fp::Error);
  // Page 0 was visited before page 1 was asked for, so its items stay seen although the walk as a
  // whole throws.
  EXPECT_EQ(seen, (std::vector<std::string>{"p0a", "p0b"}));
  EXPECT_EQ(failing.invalidations, 1);

  ScriptedEnumerator cancelled;
  cancelled.stopAt = 1;
  seen.clear();
  EXPECT_THROW(visitMaterializedItems(cancelled, visit, cancelled.stop.get_token()), CancellationError);
  EXPECT_EQ(seen, (std::vector<std::string>{"p0a", "p0b"}));  // no item of the page that saw the stop
  // Page 2 is never requested once the stop is noticed on page 1.
  EXPECT_EQ(cancelled.pagesAsked, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(cancelled.invalidations, 1);
}

TEST(MaterializedWalk, OnlyATypeConformingToFolderMakesADirectory) {
  const auto of = [](std::optional<fp::ContentType> type) {
    return MaterializedItem::of(*item(fp::ItemIdentifier("x"), fp::ItemIdentifier("y"), std::move(type))).isDirectory;
  };
  EXPECT_TRUE(of(fp::ContentType::folder()));
  EXPECT_FALSE(of(std::nullopt));
  // Having a type isn't enough: it must conform to the folder type.
  EXPECT_FALSE(of(fp::ContentType::data()));
}

TEST_F(DiskUsageTest, EvictsOnlyThisWorkspacesTrashedItemsInOrder) {
  const auto trash = fp::ItemIdentifier::trashContainer();
  // A1 and A3 are the only entries that are both in the trash and in workspace A. The others each
  // miss one condition: B1 and the foreign item by workspace, A2 by parent.
  materialize({
      {item(id(kWorkspaceA, kFileA1), trash), {}},
      {item(id(kWorkspaceB, kFileB1), trash), {}},
      {item(id(kWorkspaceA, kFileA2), fp::ItemIdentifier::rootContainer()), {}},
      {item(fp::ItemIdentifier("foreign"), trash), {}},
      {item(id(kWorkspaceA, kFileA3), trash), {}},
  });
  evictTrashedItems(*manager, *account, kWorkspaceA, {});
  std::vector<std::string> evicted;
  // The system logs other calls as well, so only evictions are picked out, in the order they were
  // made.
  for (const auto& call : system.calls()) {
    if (call.call == fp::InMemoryManager::Call::evict) evicted.push_back(call.item->rawValue());
  }
  EXPECT_EQ(evicted, (std::vector<std::string>{id(kWorkspaceA, kFileA1).rawValue(), id(kWorkspaceA, kFileA3).rawValue()}));
  std::vector<std::string> left;
  for (const auto& kept : system.materializedItems(domain.identifier)) left.push_back(kept->itemIdentifier().rawValue());
  // The evicted items have left the set and the remaining three keep their order.
  EXPECT_EQ(left, (std::vector<std::string>{id(kWorkspaceB, kFileB1).rawValue(), id(kWorkspaceA, kFileA2).rawValue(),
                                            "foreign"}));
}

TEST_F(DiskUsageTest, EvictionGoesOnPastMissingItemsAndStopsAtOtherErrors) {
  const auto trash = fp::ItemIdentifier::trashContainer();
  materialize({{item(id(kWorkspaceA, kFileA1), trash), {}}, {item(id(kWorkspaceA, kFileA2), trash), {}}});
  // Applies to each evict call, so both items fail as missing and both are still attempted.
  system.setFailure(fp::InMemoryManager::Call::evict, std::make_exception_ptr(fp::Error(fp::Error::noSuchItem)));
  EXPECT_NO_THROW(evictTrashedItems(*manager, *account, kWorkspaceA, {}));

  system.setFailure(fp::InMemoryManager::Call::evict, std::make_exception_ptr(POSIXError(EBUSY)));
  // The failed evictions left both items in the set, so this second walk finds them again and
  // throws on the first.
  EXPECT_THROW(evictTrashedItems(*manager, *account, kWorkspaceA, {}), POSIXError);
  std::size_t evictions = 0;
  for (const auto& call : system.calls()) evictions += call.call == fp::InMemoryManager::Call::evict ? 1 : 0;
  // Failed calls are logged too: 2 from the first run plus 1 from the second.
  EXPECT_EQ(evictions, 3u);  // two tolerated, then the first real failure ends it
  EXPECT_EQ(system.materializedItems(domain.identifier).size(), 2u);
}

TEST(MissingItemError, TellsAbsentItemsFromRealFailures) {
  // Covers each error family that can report an absent item, paired with real failures. The last
  // row has a matching text but no matching code, so it must count as a real failure.
  const struct {
    std::exception_ptr error;
    bool missing;
  } cases[] = {
      {std::make_exception_ptr(fp::Error(fp::Error::noSuchItem)), true},
      {std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable)), false},
      {std::make_exception_ptr(CocoaError(CocoaError::fileNoSuchFile)), true},
      {std::make_exception_ptr(CocoaError(CocoaError::fileReadNoSuchFile)), true},
      {std::make_exception_ptr(CocoaError(CocoaError::fileReadNoPermission)), false},
      {std::make_exception_ptr(POSIXError(ENOENT)), true},
      {std::make_exception_ptr(POSIXError(EACCES)), false},
      {std::make_exception_ptr(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::no_such_file_or_directory))), true},
      {std::make_exception_ptr(std::runtime_error("no such file")), false},
  };
  for (const auto& row : cases) {
    // The description printed on a mismatch shows which row failed.
    EXPECT_EQ(isMissingItemError(row.error), row.missing) << describeError(row.error).description;
  }
}

}  // namespace
}  // namespace vantrel
