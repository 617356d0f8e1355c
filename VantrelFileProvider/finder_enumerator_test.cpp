// Workspace enumeration through the extension, against a real index filled
// from the fake service's feed: the choice of enumerator, pages and their
// markers, changes and their anchors, the forbidden guard and invalidation.
#include "VantrelFileProvider/finder_enumerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <string>
#include <vector>

#include "VantrelFileProvider/extension_test_support.h"
#include "VantrelFileProvider/provider_extension.h"
#include "platform/fileprovider/error.h"
#include "platform/fileprovider/observer_test_support.h"
#include "platform/fileprovider/page.h"

namespace vantrel::testing {
namespace {

using fp::ItemIdentifier;
using fp::testing::ChangeBatch;
using fp::testing::ListedPage;
using fp::testing::RecordingChangeObserver;
using fp::testing::RecordingEnumerationObserver;

// Each test picks its own domain: startAccount() for an account domain, or a legacy mount built in
// the test body. The extension is created last, from environment(), once the domain is in place.
class FinderEnumeratorTest : public ExtensionTest {
 protected:
  void startAccount() {
    account.emplace(mountAccount());
    extension = std::make_unique<ProviderExtension>(environment());
  }

  // Dereferences account unchecked, so startAccount() must have run. Items are addressed through
  // the first workspace of the catalog, which these tests take to be workspace A.
  ItemIdentifier inA(const std::string& id) const {
    return account->identifier(account->catalog().workspaces[0].workspace, id);
  }

  // Gives null when the extension hands back an enumerator of another type, because the cast is
  // dynamic.
  std::shared_ptr<FinderEnumerator> enumeratorOf(const ItemIdentifier& container) {
    return std::dynamic_pointer_cast<FinderEnumerator>(extension->enumerator(container, {}));
  }

  // Keeps the items' order, so comparing two results also compares how the listings are sorted.
  static std::vector<std::string> names(const std::vector<std::shared_ptr<const fp::Item>>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(item->filename());
    return result;
  }

  // Files "f1" to "f<count>" in workspace A's root.
  std::vector<Components::Schemas::Item> addFiles(int count) {
    // Returned records carry the ids the service assigned, which tests need for later edits.
    // Counting starts at 1, so files[0] is "f1".
    std::vector<Components::Schemas::Item> files;
    for (int i = 1; i <= count; ++i) {
      files.push_back(fake.state()->addFile(kWorkspaceA, kRootA, "f" + std::to_string(i), "bytes"));
    }
    return files;
  }

  std::optional<AccountMount> account;
  std::unique_ptr<ProviderExtension> extension;
};

TEST_F(FinderEnumeratorTest, EveryFolderAndLegacyContainerGetsItsScope) {
  startAccount();
  // This identifier is spelled out by hand instead of coming from inA(), so the test pins the
  // "workspace-<id>" form itself.
  const auto root = enumeratorOf(ItemIdentifier("workspace-" + std::string(kWorkspaceA)));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->scope(), Scope::children(kRootA));
  // An unknown workspace is refused by enumerator() itself, as a thrown error, before any observer
  // is involved.
  const auto unknown = viewOf(thrownBy([&] { extension->enumerator(ItemIdentifier("workspace-" + std::string(kItem)), {}); }));
  EXPECT_EQ(unknown.code, fp::Error::noSuchItem);

  // The second half swaps the account domain for a legacy one. The old extension goes first, then
  // the account is retired, and a new extension is built once the new domain is registered.
  extension.reset();
  account->retire(settings(), {});
  Mount mount(kUserID, workspace(kWorkspaceA, kRootA), settings().server());
  mount.save(settings());
  domain = mount.domain(settings().mode());
  system->registerDomain(domain);
  extension = std::make_unique<ProviderExtension>(environment());
  // In a legacy domain the root container stands for the workspace root itself, so it has the same
  // scope as the workspace folder above.
  EXPECT_EQ(enumeratorOf(ItemIdentifier::rootContainer())->scope(), Scope::children(kRootA));
  EXPECT_EQ(enumeratorOf(ItemIdentifier::workingSet())->scope(), Scope::workingSet());
  EXPECT_EQ(enumeratorOf(ItemIdentifier::trashContainer())->scope(), Scope::trash());
}

TEST_F(FinderEnumeratorTest, PagesFollowTheirMarkersAndTheSuggestedSize) {
  startAccount();
  addFiles(5);
  const auto enumerator = enumeratorOf(inA(kRootA));
  // Asking for the anchor brings the index up to date with the feed, so the five files are there
  // to be listed.
  ASSERT_TRUE(anchorOf(*enumerator));

  const ListedPage all = page(*enumerator, fp::initialPageSortedByName());
  EXPECT_EQ(all.items.size(), 5u);
  EXPECT_FALSE(all.nextPage);
  // Sorting by date is not a separate order: both initial pages must give the same names in the
  // same sequence.
  EXPECT_EQ(names(page(*enumerator, fp::initialPageSortedByDate()).items), names(all.items));
  // A suggested size of zero or below counts as one item. An empty page with a marker would make
  // no progress.
  for (const std::optional<int> size : {std::optional<int>(0), std::optional<int>(-5)}) {
    EXPECT_EQ(page(*enumerator, fp::initialPageSortedByName(), size).items.size(), 1u);
  }
  EXPECT_EQ(page(*enumerator, fp::initialPageSortedByName(), 1000).items.size(), 5u);

  std::vector<std::string> walked;
  fp::Page next = fp::initialPageSortedByName();
  // Five files at two a page come as 2, 2 and 1. The bound on pages makes a marker that does not
  // advance fail the test instead of looping forever.
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 5);
    const ListedPage listed = page(*enumerator, next, 2);
    // The observer must be finished exactly once for each page, with or without a further marker.
    ASSERT_EQ(listed.finishes, 1);
    ASSERT_EQ(listed.error, nullptr) << viewOf(listed.error).description;
    for (const auto& name : names(listed.items)) walked.push_back(name);
    if (!listed.nextPage) break;
    next = *listed.nextPage;
  }
  // Equality with the single large page shows that no file is skipped, repeated or reordered at a
  // page boundary.
  EXPECT_EQ(walked, names(all.items));

  // Bytes that are no marker answer pageExpired, which differs from the syncAnchorExpired that
  // finderError gives for SyncError's invalidPage.
  const ListedPage garbage = page(*enumerator, fp::Page{'n', 'o', 'p', 'e'});
  EXPECT_EQ(viewOf(garbage.error).code, fp::Error::pageExpired);

  const auto folder = fake.state()->addFolder(kWorkspaceA, kRootA, "Empty");
  const auto empty = enumeratorOf(inA(folder.id));
  // An empty folder is a success: no items, no marker and no error.
  const ListedPage nothing = page(*empty, fp::initialPageSortedByName());
  EXPECT_TRUE(nothing.items.empty());
  EXPECT_FALSE(nothing.nextPage);
  EXPECT_EQ(nothing.error, nullptr);
}

TEST_F(FinderEnumeratorTest, ChangesContinueFromTheirAnchors) {
  startAccount();
  const auto files = addFiles(3);
  const auto enumerator = enumeratorOf(inA(kRootA));
  const auto start = anchorOf(*enumerator);
  ASSERT_TRUE(start);

  // Nothing has happened since the anchor, so the batch is empty, yet it must still carry an
  // anchor to continue from.
  const ChangeBatch none = changes(*enumerator, *start);
  EXPECT_TRUE(none.updated.empty());
  EXPECT_TRUE(none.deleted.empty());
  EXPECT_FALSE(none.moreComing);
  ASSERT_TRUE(none.anchor);

  {
    // One state handle serves all three edits and is released at the closing brace, before the
    // enumerator asks for changes.
    auto state = fake.state();
    state->rename(kWorkspaceA, files[0].id, "renamed");
    state->trash(kWorkspaceA, files[1].id);
    state->addFile(kWorkspaceA, kRootA, "added", "new");
  }
  std::vector<std::string> updated;
  std::vector<ItemIdentifier> deleted;
  fp::SyncAnchor from = *none.anchor;
  for (int batches = 0;; ++batches) {
    ASSERT_LT(batches, 10);
    // A suggested size of 1 spreads the three edits over several batches, each of which starts at
    // the anchor of the one before. The bound of ten ends a walk that makes no progress.
    const ChangeBatch batch = changes(*enumerator, from, 1);
    ASSERT_EQ(batch.error, nullptr) << viewOf(batch.error).description;
    for (const auto& name : names(batch.updated)) updated.push_back(name);
    deleted.insert(deleted.end(), batch.deleted.begin(), batch.deleted.end());
    from = *batch.anchor;
    if (!batch.moreComing) break;
  }
  // Sorted because the test checks which files were updated, not the order in which they were
  // reported.
  std::sort(updated.begin(), updated.end());
  EXPECT_EQ(updated, (std::vector<std::string>{"added", "renamed"}));
  // Trashing moves the file out of the root's scope, so this enumerator reports it as a deletion,
  // by identifier, and not as an update.
  EXPECT_EQ(deleted, std::vector<ItemIdentifier>{inA(files[1].id)});

  const ChangeBatch garbage = changes(*enumerator, fp::SyncAnchor{'{', 'x'});
  EXPECT_EQ(viewOf(garbage.error).code, fp::Error::syncAnchorExpired);
}

TEST_F(FinderEnumeratorTest, AForbiddenFeedRefreshesTheDomain) {
  startAccount();
  const auto enumerator = enumeratorOf(inA(kRootA));
  const auto start = anchorOf(*enumerator);
  ASSERT_TRUE(start);
  // The start anchor is taken before this fault goes in, since the fault also makes the anchor
  // request fail. Clearing times keeps it in force for both requests below.
  auto fault = fake::Fault::error("GET", "/v1/workspaces/[^/]+/changes", fake::ErrorCode::forbidden);
  fault.times = std::nullopt;
  fake.state()->faults.add(fault);
  const ChangeBatch refused = changes(*enumerator, *start);
  // The service's forbidden refusal reaches the system as notAuthenticated, as finderError does
  // for status 403.
  EXPECT_EQ(viewOf(refused.error).code, fp::Error::notAuthenticated);
  // The refresh runs apart from the answer to the observer, so its signal is polled for.
  ASSERT_TRUE(eventually([&] { return !signals().empty(); }));  // the refresh's working-set signal
  EXPECT_FALSE(anchorOf(*enumerator));  // answered with no anchor
}

TEST_F(FinderEnumeratorTest, AnInvalidatedEnumeratorAnswersAtOnce) {
  startAccount();
  const auto enumerator = enumeratorOf(inA(kRootA));
  // Work asked for after this point ends in the user-cancelled error, or in no anchor, without
  // going to the service.
  enumerator->invalidate();
  EXPECT_FALSE(anchorOf(*enumerator));
  auto pageObserver = std::make_shared<RecordingEnumerationObserver>();
  enumerator->enumerateItems(pageObserver, fp::initialPageSortedByName());
  EXPECT_EQ(viewOf(pageObserver->waitForFinish()->error).code, CocoaError::userCancelled);
  auto changeObserver = std::make_shared<RecordingChangeObserver>();
  enumerator->enumerateChanges(changeObserver, fp::SyncAnchor{});
  EXPECT_EQ(viewOf(changeObserver->waitForFinish()->error).code, CocoaError::userCancelled);
  // The count covers the whole test, so creating the enumerator must not have sent a workspace
  // request either.
  EXPECT_EQ(fake.requests(fake::FakeHost::api, "GET", "/v1/workspaces/.*").size(), 0u);
}

TEST_F(FinderEnumeratorTest, TheFirstPageIsReadAtTheAnsweredAnchorWhileItsGenerationLasts) {
  startAccount();
  addFiles(1);
  const auto enumerator = enumeratorOf(inA(kRootA));
  // This answered anchor fixes the state the next first page is read at.
  ASSERT_TRUE(anchorOf(*enumerator));
  fake.state()->addFile(kWorkspaceA, kRootA, "late", "bytes");
  // "late" was added after the anchor, so the page leaves it out. It belongs to the changes that
  // follow that anchor.
  EXPECT_EQ(names(page(*enumerator, fp::initialPageSortedByName()).items), std::vector<std::string>{"f1"});

  {
    auto state = fake.state();
    state->addFile(kWorkspaceA, kRootA, "later", "bytes");
    state->compactChangeLog(kWorkspaceA);  // the next sync installs a new snapshot: a new generation
  }
  // With the old generation gone, the page can no longer be read at the earlier anchor and shows
  // the new snapshot, including "late" and "later".
  auto fresh = names(page(*enumerator, fp::initialPageSortedByName()).items);
  std::sort(fresh.begin(), fresh.end());
  EXPECT_EQ(fresh, (std::vector<std::string>{"f1", "late", "later"}));
}

TEST_F(FinderEnumeratorTest, ALegacyWorkingSetOfflineStillReportsWhatTheIndexHolds) {
  Mount mount(kUserID, workspace(kWorkspaceA, kRootA), settings().server());
  mount.save(settings());
  domain = mount.domain(settings().mode());
  system->registerDomain(domain);
  loadedSettings = pushSettings("enabled", "production");
  extension = std::make_unique<ProviderExtension>(environment());
  const auto workingSet = enumeratorOf(ItemIdentifier::workingSet());
  // Taken before "synced" exists, so the file counts as a change for whoever continues from here.
  const auto start = anchorOf(*workingSet);
  ASSERT_TRUE(start);
  fake.state()->addFile(kWorkspaceA, kRootA, "synced", "bytes");
  ASSERT_TRUE(anchorOf(*enumeratorOf(ItemIdentifier::rootContainer())));  // the index now holds it

  for (const char* path : {"/v1/me", "/v1/workspaces/[^/]+/changes"}) {
    // Both the catalog request and the change feed now fail for good, which leaves the index as
    // the source of the answer.
    auto fault = fake::Fault::of(fake::FaultKind::dropBeforeHandling, "GET", path);
    fault.times = std::nullopt;
    fake.state()->faults.add(fault);
  }
  const ChangeBatch batch = changes(*workingSet, *start);
  // Failing to reach the service must not fail the batch: the change already in the index is still
  // reported.
  ASSERT_EQ(batch.error, nullptr) << viewOf(batch.error).description;
  EXPECT_EQ(names(batch.updated), std::vector<std::string>{"synced"});
  EXPECT_FALSE(fake.requests(fake::FakeHost::api, "GET", "/v1/me").empty());  // the catalog refresh was tried
}

}  // namespace
}  // namespace vantrel::testing
