// The account domain's root, working set and trash through the extension,
// against the fake service's two workspaces and real indexes: listings and
// their continuations, change anchors of 32 and 33 bytes, the refusals of
// bad tokens, selection changes, and the offline and forbidden fallbacks.
#include "VantrelFileProvider/account_enumerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "VantrelFileProvider/domain_context.h"
#include "VantrelFileProvider/extension_context.h"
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

// Fixture for tests that fill the fake service, start the extension over a mounted account and
// then drive its enumerators by hand, as the system would. The helpers follow page markers and
// anchors to their end, so a test can compare whole listings and whole change sets instead of
// single replies.
class AccountEnumeratorTest : public ExtensionTest {
 protected:
  // Mounts the account before building the extension on it. Tests that need other settings or an
  // adopted mount go through the same two steps themselves, with their own work in between.
  void startAccount() {
    account.emplace(mountAccount());
    extension = std::make_unique<ProviderExtension>(environment());
  }

  // The cast proves that the container is served by the account-wide enumerator and not by another
  // kind. It is a non-fatal check, so the enumerator is returned even when it fails.
  std::shared_ptr<fp::Enumerator> enumeratorOf(const ItemIdentifier& container) {
    auto made = extension->enumerator(container, {});
    EXPECT_NE(std::dynamic_pointer_cast<AccountEnumerator>(made), nullptr);
    return made;
  }

  // Every item of a listing from its first page, following its markers.
  std::vector<std::string> listAll(fp::Enumerator& enumerator, std::optional<int> size = std::nullopt) {
    std::vector<std::string> names;
    fp::Page next = fp::initialPageSortedByName();
    // The bound turns a listing whose markers never run out into a failure instead of a hang.
    for (int pages = 0; pages < 100; ++pages) {
      const ListedPage listed = page(enumerator, next, size);
      EXPECT_EQ(listed.error, nullptr) << viewOf(listed.error).description;
      for (const auto& item : listed.items) names.push_back(item->filename());
      // A page without a marker is the last one. Its items were added just above, so the names are
      // complete here.
      if (!listed.nextPage) return names;
      EXPECT_EQ(listed.nextPage->size(), 32u);
      next = *listed.nextPage;
    }
    ADD_FAILURE() << "the listing did not end";
    return names;
  }

  // Follows change batches from `from` until nothing more is coming; the
  // final anchor, updated names and deleted identifiers.
  struct Followed {
    // Assigned only after the loop, so it stays default-constructed when a batch fails.
    fp::SyncAnchor anchor;
    std::vector<std::string> updated;
    std::vector<ItemIdentifier> deleted;
    // Counts the batches that arrived without an error, the last one included. A value above 1
    // proves that a continuation anchor was handed out and accepted.
    std::size_t batches = 0;
  };
  // `from` is a copy that each batch's anchor replaces, so the caller's anchor stays usable for
  // another run from the same position.
  Followed follow(fp::Enumerator& enumerator, fp::SyncAnchor from, std::optional<int> size = std::nullopt) {
    Followed followed;
    for (int batches = 0; batches < 100; ++batches) {
      const ChangeBatch batch = changes(enumerator, from, size);
      EXPECT_EQ(batch.error, nullptr) << viewOf(batch.error).description;
      // Leaves before the anchor is dereferenced below; what was gathered so far is still
      // returned.
      if (batch.error) return followed;
      ++followed.batches;
      for (const auto& item : batch.updated) followed.updated.push_back(item->filename());
      followed.deleted.insert(followed.deleted.end(), batch.deleted.begin(), batch.deleted.end());
      // Taken over before the test for more, so that the last batch's anchor becomes the final
      // one.
      from = *batch.anchor;
      if (!batch.moreComing) break;
      // Between batches the anchor is a continuation: the byte 0x01 followed by a 32-byte token,
      // 33 bytes in all. A finished run ends on a plain 32-byte anchor, which the tests check
      // themselves.
      EXPECT_EQ(from.size(), 33u);
      EXPECT_EQ(from.front(), 0x01);
    }
    followed.anchor = from;
    return followed;
  }

  // The pattern covers both the change feed and the bootstrap, so the workspace can be read
  // neither incrementally nor from scratch.
  void failFeedOf(const std::string& workspace, fake::ErrorCode code) {
    auto fault = fake::Fault::error("GET", "/v1/workspaces/" + workspace + "/(changes|bootstrap)", code);
    // No count, so the fault holds for each matching request and not just for the first.
    fault.times = std::nullopt;
    fake.state()->faults.add(fault);
  }

  std::optional<AccountMount> account;
  // Declared after the account, so it is destroyed first and does not outlive the mount it was
  // started on.
  std::unique_ptr<ProviderExtension> extension;
};

TEST_F(AccountEnumeratorTest, TheRootListsOneFolderPerSelectedWorkspace) {
  // Set before the account is mounted, so that the folders are the slug ones whose names and
  // metadata version are checked below.
  fake.state()->catalogRootMetadataInProviderView = false;
  startAccount();
  const auto root = enumeratorOf(ItemIdentifier::rootContainer());
  const auto anchor = anchorOf(*root);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->size(), 32u);
  const ListedPage listed = page(*root, fp::initialPageSortedByName());
  // Fatal, because the lines below index both items.
  ASSERT_EQ(listed.items.size(), 2u);
  EXPECT_EQ(listed.items[0]->itemIdentifier(), ItemIdentifier("workspace-" + std::string(kWorkspaceA)));
  EXPECT_EQ(listed.items[0]->filename(), "design");
  EXPECT_EQ(listed.items[1]->filename(), "legal");
  const Bytes version = listed.items[0]->itemVersion()->metadataVersion;
  const std::string metadata(version.begin(), version.end());
  EXPECT_TRUE(metadata.ends_with(":1")) << metadata;  // a slug folder has metadata version 1

  // Nothing changed: the same anchor, nothing reported.
  const ChangeBatch same = changes(*root, *anchor);
  EXPECT_EQ(same.anchor, anchor);
  EXPECT_TRUE(same.updated.empty() && same.deleted.empty());
  EXPECT_FALSE(same.moreComing);

  // The anchor was taken while both workspaces were selected, so the difference from it is exactly
  // the folder of the one switched off.
  select(*account, kWorkspaceB, false);
  const ChangeBatch dropped = changes(*root, *anchor);
  EXPECT_EQ(dropped.deleted, std::vector<ItemIdentifier>{ItemIdentifier("workspace-" + std::string(kWorkspaceB))});
  // A new enumerator, so the listing starts from the changed selection.
  EXPECT_EQ(listAll(*enumeratorOf(ItemIdentifier::rootContainer())), std::vector<std::string>{"design"});
}

TEST_F(AccountEnumeratorTest, TheWorkingSetListsAndChangesAcrossWorkspaces) {
  {
    auto state = fake.state();
    // Three files in one workspace and one in the other, so that small pages have to cross from
    // the first workspace into the second.
    for (int i = 0; i < 3; ++i) state->addFile(kWorkspaceA, kRootA, "a" + std::to_string(i), "bytes");
    state->addFile(kWorkspaceB, kRootB, "b0", "bytes");
  }
  startAccount();
  const auto workingSet = enumeratorOf(ItemIdentifier::workingSet());
  // Taken before the later files exist, which makes those files, and not the first four, the
  // changes since this anchor.
  const auto anchor = anchorOf(*workingSet);
  ASSERT_TRUE(anchor);

  const auto all = listAll(*workingSet);
  EXPECT_EQ(listAll(*workingSet, 0), all);  // one update per page, the same listing
  // Looks for the names instead of comparing the whole list, as the listing may hold other items
  // beside these files.
  for (const char* name : {"a0", "a1", "a2", "b0"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << name;
  }

  {
    auto state = fake.state();
    state->addFile(kWorkspaceA, kRootA, "a3", "bytes");
    state->addFile(kWorkspaceB, kRootB, "b1", "bytes");
  }
  // A suggested size of 1 splits the two changes, one in each workspace, over several batches, so
  // the run has to carry its position from one workspace to the other.
  const Followed followed = follow(*workingSet, *anchor, 1);
  EXPECT_GT(followed.batches, 1u);
  // Compared as sets, so neither the order of the workspaces nor a repeated report matters.
  EXPECT_EQ(std::set<std::string>(followed.updated.begin(), followed.updated.end()),
            (std::set<std::string>{"a3", "b1"}));
  EXPECT_EQ(followed.anchor.size(), 32u);

  // A finished anchor is a fixed point: with nothing new it leads back to itself and reports no
  // item.
  const Followed again = follow(*workingSet, followed.anchor);
  EXPECT_EQ(again.anchor, followed.anchor);
  EXPECT_TRUE(again.updated.empty());
}

// The removal of a switched-off workspace's items is read from its index;
// once reported, that index is closed again rather than kept until the next
// enumeration or refresh, also when the removal takes several batches.
TEST_F(AccountEnumeratorTest, TheIndexOfAWorkspaceSwitchedOffIsClosedOnceItsRemovalIsReported) {
  {
    auto state = fake.state();
    for (int i = 0; i < 3; ++i) state->addFile(kWorkspaceB, kRootB, "b" + std::to_string(i), "bytes");
  }
  startAccount();
  const auto& context = extension->domainContext();
  const auto workingSet = enumeratorOf(ItemIdentifier::workingSet());
  const auto anchor = anchorOf(*workingSet);
  ASSERT_TRUE(anchor);
  // Run for its effect: after the full listing both indexes are open, the starting point for the
  // counts below.
  listAll(*workingSet);
  ASSERT_EQ(context->openIndexCount(), 2u);

  select(*account, kWorkspaceB, false);
  // With a size of 1 the removal of three files cannot fit in one batch, so the index has to stay
  // readable until the last of them.
  const Followed followed = follow(*workingSet, *anchor, 1);
  EXPECT_GT(followed.batches, 1u);
  // A lower bound, since items other than the three files may be removed with them.
  EXPECT_GE(followed.deleted.size(), 3u);
  EXPECT_EQ(context->openIndexCount(), 1u);  // A's, still served

  select(*account, kWorkspaceA, false);
  // Continues from the anchor that already lacks B, so only A's removal is left. The result is
  // dropped because only the closing of the index matters.
  follow(*workingSet, followed.anchor);
  EXPECT_EQ(context->openIndexCount(), 0u);
}

TEST_F(AccountEnumeratorTest, TokensOfTheWrongKindOrUnknownAreRefused) {
  startAccount();
  fake.state()->addFile(kWorkspaceA, kRootA, "a0", "bytes");
  fake.state()->addFile(kWorkspaceA, kRootA, "a1", "bytes");
  const auto workingSet = enumeratorOf(ItemIdentifier::workingSet());
  const auto anchor = anchorOf(*workingSet);
  ASSERT_TRUE(anchor);
  // A size of 1 leaves items over, which yields a real page marker to misuse below.
  const ListedPage first = page(*workingSet, fp::initialPageSortedByName(), 1);
  ASSERT_TRUE(first.nextPage);
  // Two files after the anchor, so that a batch of size 1 cannot finish and returns a
  // continuation.
  fake.state()->addFile(kWorkspaceA, kRootA, "a2", "bytes");
  fake.state()->addFile(kWorkspaceA, kRootA, "a3", "bytes");
  const ChangeBatch partial = changes(*workingSet, *anchor, 1);
  ASSERT_TRUE(partial.moreComing);

  const auto codeOf = [](const std::exception_ptr& error) { return viewOf(error).code; };
  // The right length but never handed out, so it must be refused for being unknown and not for its
  // size.
  Bytes unknown(32, 0x5a);
  EXPECT_EQ(codeOf(changes(*workingSet, Bytes{1, 2, 3}).error), fp::Error::syncAnchorExpired);
  EXPECT_EQ(codeOf(changes(*workingSet, unknown).error), fp::Error::syncAnchorExpired);
  EXPECT_EQ(codeOf(page(*workingSet, unknown).error), fp::Error::pageExpired);
  // A change continuation as a page, a page's continuation as a 33-byte anchor.
  const Bytes changeToken(partial.anchor->begin() + 1, partial.anchor->end());
  EXPECT_EQ(codeOf(page(*workingSet, changeToken).error), fp::Error::pageExpired);
  Bytes pageAsAnchor = *first.nextPage;
  // The reverse case: 32 bytes of page marker plus the leading 0x01 make 33, the shape of a change
  // continuation.
  pageAsAnchor.insert(pageAsAnchor.begin(), 0x01);
  EXPECT_EQ(codeOf(changes(*workingSet, pageAsAnchor).error), fp::Error::syncAnchorExpired);
}

TEST_F(AccountEnumeratorTest, ASelectionChangeEndsAListingInProgress) {
  startAccount();
  fake.state()->addFile(kWorkspaceA, kRootA, "a0", "bytes");
  fake.state()->addFile(kWorkspaceB, kRootB, "b0", "bytes");
  const auto workingSet = enumeratorOf(ItemIdentifier::workingSet());
  ASSERT_TRUE(anchorOf(*workingSet));
  const ListedPage first = page(*workingSet, fp::initialPageSortedByName(), 1);
  ASSERT_TRUE(first.nextPage);
  // Falls between the first page and its continuation, so the marker belongs to a selection that
  // no longer holds.
  select(*account, kWorkspaceB, false);
  EXPECT_EQ(viewOf(page(*workingSet, *first.nextPage).error).code, fp::Error::pageExpired);
  // Starting over follows the new selection (the captured position was dropped).
  const auto names = listAll(*workingSet);
  EXPECT_EQ(std::find(names.begin(), names.end(), "b0"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "a0"), names.end());
}

TEST_F(AccountEnumeratorTest, AnOfflineWorkspaceKeepsItsEarlierAnchor) {
  startAccount();
  const auto workingSet = enumeratorOf(ItemIdentifier::workingSet());
  const auto anchor = anchorOf(*workingSet);
  ASSERT_TRUE(anchor);
  {
    auto state = fake.state();
    state->addFile(kWorkspaceA, kRootA, "a-new", "bytes");
    state->addFile(kWorkspaceB, kRootB, "b-new", "bytes");
  }
  // Only B's change feed is cut off. A's still answers, so one run meets a reachable and an
  // unreachable workspace together.
  auto fault = fake::Fault::of(fake::FaultKind::dropBeforeHandling, "GET",
                               "/v1/workspaces/" + std::string(kWorkspaceB) + "/changes");
  fault.times = std::nullopt;
  fake.state()->faults.add(fault);
  // The run ends without an error although B cannot be reached, and its anchor moves on for A
  // alone.
  const Followed offline = follow(*workingSet, *anchor);
  EXPECT_EQ(offline.updated, std::vector<std::string>{"a-new"});

  fake.state()->faults.clear();
  // Resumes from the offline run's anchor: B's part still stands before b-new, while A's is past
  // a-new, so the exact comparison also shows that a-new is not reported twice.
  const Followed back = follow(*workingSet, offline.anchor);
  EXPECT_EQ(back.updated, std::vector<std::string>{"b-new"});  // nothing was lost
}

TEST_F(AccountEnumeratorTest, AForbiddenWorkspaceRefreshesAndFallsBackOnlyWithAnEarlierAnchor) {
  startAccount();
  const auto workingSet = enumeratorOf(ItemIdentifier::workingSet());
  const auto anchor = anchorOf(*workingSet);
  ASSERT_TRUE(anchor);
  failFeedOf(kWorkspaceB, fake::ErrorCode::forbidden);
  // `follow` expects no error, so this also checks that a forbidden workspace with an earlier
  // anchor does not fail the run.
  const Followed fallback = follow(*workingSet, *anchor);
  EXPECT_TRUE(fallback.updated.empty());
  // The signal may arrive after the reply, so the test waits for it.
  ASSERT_TRUE(eventually([&] { return !signals().empty(); }));  // refreshed

  // A first listing brings no earlier anchor to fall back on, so here the refusal reaches the
  // caller.
  const ListedPage fresh = page(*enumeratorOf(ItemIdentifier::workingSet()), fp::initialPageSortedByName());
  EXPECT_EQ(viewOf(fresh.error).code, fp::Error::notAuthenticated);
}

TEST_F(AccountEnumeratorTest, PushRefreshWaitsForTheCatalogAndAnInvalidatedEnumeratorAnswersAtOnce) {
  account.emplace(mountAccount());
  // Must be in place before the extension is built, which is why `startAccount` is not used here.
  loadedSettings = pushSettings("enabled", "production");
  extension = std::make_unique<ProviderExtension>(environment());
  const auto workingSet = enumeratorOf(ItemIdentifier::workingSet());
  ASSERT_TRUE(anchorOf(*workingSet));
  // Exactly one request: asking for the anchor fetched the catalog, and nothing else fetched it a
  // second time.
  EXPECT_EQ(catalogRequests(), 1u);
  const auto lines = finderLines(logs);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Finder working-set enumeration started"), 1);

  // Offline, the position comes from the stored catalog.
  auto fault = fake::Fault::of(fake::FaultKind::dropBeforeHandling, "GET", "/v1/me/workspaces");
  fault.times = std::nullopt;
  fake.state()->faults.add(fault);
  EXPECT_TRUE(anchorOf(*enumeratorOf(ItemIdentifier::workingSet())));
  fake.state()->faults.clear();

  workingSet->invalidate();
  EXPECT_FALSE(anchorOf(*workingSet));
  EXPECT_EQ(viewOf(page(*workingSet, fp::initialPageSortedByName()).error).code, CocoaError::userCancelled);
  // These bytes were never handed out, and a live enumerator would call them expired. The
  // cancelled answer shows that invalidation takes precedence over the token.
  EXPECT_EQ(viewOf(changes(*workingSet, Bytes(32, 1)).error).code, CocoaError::userCancelled);
}

TEST_F(AccountEnumeratorTest, AnAdoptedWorkspaceIsHandedOverFromItsLegacyAnchor) {
  // The single-workspace mount is saved first, then passed to the account mount that adopts it.
  const Mount legacy(kUserID, workspace(kWorkspaceA, kRootA), settings().server());
  legacy.save(settings());
  const AccountMount adopted(settings(), api().workspaceCatalog({}), legacy);
  adopted.install(settings(), {});
  account.emplace(adopted);
  domain = adopted.domain(settings().mode());
  // The adopted domain is registered before the extension is built, so the extension starts on
  // that domain.
  system->registerDomain(domain);
  extension = std::make_unique<ProviderExtension>(environment());
  fake.state()->addFile(kWorkspaceA, kRootA, "kept", "bytes");

  // The anchor the workspace enumerator handed out before the adoption.
  const auto context = extension->domainContext()->context(ItemIdentifier("workspace-" + std::string(kWorkspaceA)), false);
  // The legacy anchor is the bytes of a JSON text holding one workspace's position, not a token of
  // 32 or 33 bytes.
  const std::string text = json::encodeText(context->sync().finderAnchor({}));
  const fp::SyncAnchor legacyAnchor(text.begin(), text.end());

  // The working set accepts the legacy anchor and ends on an ordinary 32-byte one, so the old form
  // is needed only once.
  const Followed handedOver = follow(*enumeratorOf(ItemIdentifier::workingSet()), legacyAnchor);
  EXPECT_EQ(handedOver.anchor.size(), 32u);
  EXPECT_NE(std::find(handedOver.updated.begin(), handedOver.updated.end(), "Vantrel"), handedOver.updated.end());
  // The handover belongs to the working set alone; the root refuses the same anchor as expired.
  EXPECT_EQ(viewOf(changes(*enumeratorOf(ItemIdentifier::rootContainer()), legacyAnchor).error).code,
            fp::Error::syncAnchorExpired);
}

}  // namespace
}  // namespace vantrel::testing
