// Item lookup and content fetches through the extension, against the fake
// service: the immediate answers, the workspace root from the catalog, the
// index's copy offline, legacy identifiers, and fetches that download and
// verify, refuse, fail verification or are cancelled.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "VantrelFileProvider/domain_context.h"
#include "VantrelFileProvider/extension_context.h"
#include "VantrelFileProvider/extension_test_support.h"
#include "VantrelFileProvider/finder_item.h"
#include "VantrelFileProvider/provider_extension.h"
#include "platform/fileprovider/error.h"
#include "sync/engine/storage_transport.h"
#include "testing/fake_service/fake_transfers.h"

namespace vantrel::testing {
namespace {

using fp::ItemIdentifier;

// What one lookup or fetch answered.
struct Answer {
  std::mutex mutex;
  std::condition_variable done;
  // Counted, not just flagged, so that a test can show the completion ran exactly once.
  int calls = 0;
  std::shared_ptr<const fp::Item> item;
  std::optional<std::filesystem::path> contents;
  std::exception_ptr error;

  // Gives false after 30 seconds. The predicate is checked under the lock before waiting, so an
  // answer that came earlier is not lost. Tests read the fields without the lock afterwards, which
  // relies on there being no second completion.
  bool await() {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; });
  }
  void take(std::shared_ptr<const fp::Item> answered, std::optional<std::filesystem::path> file,
            std::exception_ptr failure) {
    std::lock_guard lock(mutex);
    ++calls;
    item = std::move(answered);
    contents = std::move(file);
    error = std::move(failure);
    // Notified with the lock still held: the waiter cannot return, and end the life of an Answer
    // on its stack, while notify_all() is running.
    done.notify_all();
  }
};

class ReadsTest : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    // Contents come from a storage host of their own, not from the API. This leads that host name
    // to the fake's port and accepts its certificate authority; it is set before a test makes its
    // extension.
    StorageTransport::setShared(std::make_shared<const StorageTransport>(StorageTransport::Options{
        .extraCertificateAuthorities = fake.certificateAuthorityFile(),
        .loopbackRoutes = {{std::string(fake::hostName(fake::FakeHost::storage)), fake.port()}}}));
    // A directory used for nothing else, so that an empty one proves a failed fetch left no file
    // behind.
    temporary = root_ / "fetches";
    std::filesystem::create_directories(temporary);
  }

  // Called by the tests and not by SetUp(), because the legacy test mounts a single workspace
  // instead of an account.
  void startAccount() {
    account.emplace(mountAccount());
    system->setTemporaryDirectory(domain.identifier, temporary);
    extension = std::make_unique<ProviderExtension>(environment());
  }

  // Needs startAccount() first: `account` is empty until then.
  ItemIdentifier inA(const std::string& id) const {
    return account->identifier(account->catalog().workspaces[0].workspace, id);
  }

  // The completion writes to `answer` by reference, so the Answer has to outlive the request. It
  // can also run before item() returns, so no lock may be held on it here.
  std::shared_ptr<fp::Progress> lookUp(const ItemIdentifier& identifier, Answer& answer) {
    return extension->item(identifier, {}, [&answer](std::shared_ptr<const fp::Item> item, std::exception_ptr error) {
      answer.take(std::move(item), std::nullopt, std::move(error));
    });
  }
  std::shared_ptr<fp::Progress> fetch(const ItemIdentifier& identifier, Answer& answer,
                                      std::optional<fp::ItemVersion> version = std::nullopt) {
    // Without a version the request does not insist on a particular one. The completion gives the
    // file before the item, while take() expects the item first.
    return extension->fetchContents(
        identifier, version, {},
        [&answer](std::optional<std::filesystem::path> file, std::shared_ptr<const fp::Item> item,
                  std::exception_ptr error) { answer.take(std::move(item), std::move(file), std::move(error)); });
  }

  std::int64_t codeOf(const Answer& answer) const { return viewOf(answer.error).code; }
  // Counts requests to the storage host alone. Tests use it both to show that nothing was
  // downloaded and to wait until a download is under way.
  std::size_t downloads() const { return fake.requests(fake::FakeHost::storage, "GET", ".*").size(); }

  std::filesystem::path temporary;
  std::optional<AccountMount> account;
  // Declared last and therefore destroyed first, while the account and the directory still exist.
  std::unique_ptr<ProviderExtension> extension;
};

TEST_F(ReadsTest, TheAccountFoldersAnswerAtOnce) {
  startAccount();
  for (const auto& [identifier, name] : std::vector<std::pair<ItemIdentifier, std::string>>{
           {ItemIdentifier::rootContainer(), "Vantrel"}, {ItemIdentifier::trashContainer(), "Trash"}}) {
    Answer answer;
    const auto progress = lookUp(identifier, answer);
    EXPECT_EQ(answer.calls, 1);  // before the call returned
    // No units at all marks an answer given on the spot; a lookup that starts a request has one
    // unit, as the next test shows.
    EXPECT_EQ(progress->totalUnitCount(), 0);
    ASSERT_NE(answer.item, nullptr);
    EXPECT_EQ(answer.item->filename(), name);
  }
  // Sign-out begins after the extension has started well, so the refusal comes from a check made
  // at the lookup and not from a failed start.
  session().beginSignOut({});
  Answer refused;
  const auto progress = lookUp(inA(kItem), refused);
  EXPECT_EQ(refused.calls, 1);
  EXPECT_EQ(progress->totalUnitCount(), 0);
  EXPECT_EQ(codeOf(refused), fp::Error::notAuthenticated);
}

TEST_F(ReadsTest, LookUpGivesTheCatalogRootAndTheServiceRecordOrTheIndexCopy) {
  startAccount();
  Answer root;
  EXPECT_EQ(lookUp(inA(kRootA), root)->totalUnitCount(), 1);
  ASSERT_TRUE(root.await());
  ASSERT_NE(root.item, nullptr) << viewOf(root.error).description;
  EXPECT_EQ(root.item->filename(), "design");
  EXPECT_EQ(root.item->itemIdentifier(), inA(kRootA));

  const auto file = fake.state()->addFile(kWorkspaceA, kRootA, "notes.txt", "hello");
  {
    // The scope lets go of the context before the lookups, which then have to obtain their own.
    const auto context = extension->domainContext()->context(inA(file.id), false);
    context->sync().finderAnchor({});  // the index now holds the file
  }
  Answer online;
  lookUp(inA(file.id), online);
  ASSERT_TRUE(online.await());
  ASSERT_NE(online.item, nullptr);
  EXPECT_EQ(online.item->filename(), "notes.txt");

  auto fault = fake::Fault::of(fake::FaultKind::dropBeforeHandling, "GET", "/v1/workspaces/[^/]+/items/.*");
  // Without a limit on the number of times, repeated attempts fail as well and the index is the
  // one source left.
  fault.times = std::nullopt;
  fake.state()->faults.add(fault);
  Answer offline;
  lookUp(inA(file.id), offline);
  ASSERT_TRUE(offline.await());
  ASSERT_NE(offline.item, nullptr) << viewOf(offline.error).description;
  // The same name as online, this time from the index. Without the finderAnchor() call above there
  // would be nothing to fall back on.
  EXPECT_EQ(offline.item->filename(), "notes.txt");
}

TEST_F(ReadsTest, LegacyLookUps) {
  // A domain for one workspace instead of an account. `account` stays empty here, so inA() cannot
  // be used.
  Mount mount(kUserID, workspace(kWorkspaceA, kRootA), settings().server());
  mount.save(settings());
  domain = mount.domain(settings().mode());
  system->registerDomain(domain);
  extension = std::make_unique<ProviderExtension>(environment());

  Answer root;
  lookUp(ItemIdentifier::rootContainer(), root);
  ASSERT_TRUE(root.await());
  ASSERT_NE(root.item, nullptr) << viewOf(root.error).description;
  // In this mode the root container is the workspace's own root and keeps the system's identifier,
  // where an account gives each workspace root an identifier of its own.
  EXPECT_EQ(root.item->itemIdentifier(), ItemIdentifier::rootContainer());

  Answer trash;
  lookUp(ItemIdentifier::trashContainer(), trash);
  ASSERT_TRUE(trash.await());
  ASSERT_NE(trash.item, nullptr);
  EXPECT_EQ(trash.item->filename(), "Trash");
  EXPECT_EQ(trash.item->capabilities(), fp::Capabilities::allowsReading);

  Answer unknown;
  // An identifier unknown to the mount has to end as noSuchItem, not as some general failure.
  lookUp(ItemIdentifier("notes.txt"), unknown);
  ASSERT_TRUE(unknown.await());
  EXPECT_EQ(codeOf(unknown), fp::Error::noSuchItem);
}

TEST_F(ReadsTest, AFetchDownloadsVerifiesAndCountsBytes) {
  startAccount();
  const std::string bytes(1000, 'v');
  const auto file = fake.state()->addFile(kWorkspaceA, kRootA, "notes.txt", bytes);
  Answer first;
  Answer second;
  const auto progress = fetch(inA(file.id), first);
  // A second fetch of the same file while the first may still be running; both have to succeed.
  fetch(inA(file.id), second);
  ASSERT_TRUE(first.await() && second.await());
  ASSERT_TRUE(first.contents) << viewOf(first.error).description;
  EXPECT_EQ(readText(*first.contents), bytes);
  EXPECT_EQ(first.contents->parent_path(), temporary);
  // Each fetch gets a file of its own, so that one can be moved or removed without touching the
  // other.
  EXPECT_NE(first.contents, second.contents);
  EXPECT_EQ(first.item->itemIdentifier(), inA(file.id));
  // The units become the file's size in bytes, 1000 here, so progress follows the bytes and not
  // the request.
  EXPECT_EQ(progress->totalUnitCount(), 1000);
  EXPECT_EQ(progress->completedUnitCount(), 1000);
}

TEST_F(ReadsTest, FetchesThatCannotBeServed) {
  startAccount();
  const auto file = fake.state()->addFile(kWorkspaceA, kRootA, "notes.txt", "hello");
  const auto folder = fake.state()->addFolder(kWorkspaceA, kRootA, "Drafts");

  Answer stale;
  const std::string other = "0f0f0f0f-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // The content version is an identifier the file does not have. Current contents must not be
  // passed off as the requested version.
  fetch(inA(file.id), stale, fp::ItemVersion{Bytes(other.begin(), other.end()), Bytes{'1'}});
  ASSERT_TRUE(stale.await());
  EXPECT_EQ(codeOf(stale), fp::Error::versionNoLongerAvailable);

  Answer notAFile;
  fetch(inA(folder.id), notAFile);
  ASSERT_TRUE(notAFile.await());
  EXPECT_EQ(codeOf(notAFile), fp::Error::noSuchItem);
  // Both requests were turned down before a byte was asked for. The check has to come before the
  // corrupt fetch below, which does download.
  EXPECT_EQ(downloads(), 0u);

  fake::transfers(*fake.state()).addStorageFault(fake::StorageFault::of(fake::StorageFaultKind::flippedByte));
  Answer corrupt;
  const auto progress = fetch(inA(file.id), corrupt);
  ASSERT_TRUE(corrupt.await());
  EXPECT_EQ(viewOf(corrupt.error).code, CocoaError::xpcConnectionReplyInvalid);  // wrapped, logged
  // The damaged bytes did arrive, yet the progress must not look finished when verification fails.
  EXPECT_LT(progress->completedUnitCount(), progress->totalUnitCount());
  EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

TEST_F(ReadsTest, ACancelledFetchEndsWithUserCancelled) {
  startAccount();
  const auto file = fake.state()->addFile(kWorkspaceA, kRootA, "notes.txt", std::string(4096, 'x'));
  auto stall = fake::StorageFault::of(fake::StorageFaultKind::stall);
  fake::transfers(*fake.state()).addStorageFault(stall);
  Answer answer;
  const auto progress = fetch(inA(file.id), answer);
  // Waits until storage has the request, so that the cancellation meets a running download and not
  // one yet to start.
  ASSERT_TRUE(eventually([&] { return downloads() == 1; }));
  progress->cancel();
  ASSERT_TRUE(answer.await());
  // Ends the extension before counting, so that a late second completion would show up in `calls`.
  extension.reset();
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(viewOf(answer.error).code, CocoaError::userCancelled);
  EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

// The binding is checked again once the download is in: a workspace switched
// off meanwhile fails the fetch, and the downloaded file goes with it.
TEST_F(ReadsTest, AFetchThatFailsAfterItsDownloadLeavesNoFile) {
  startAccount();
  const auto file = fake.state()->addFile(kWorkspaceA, kRootA, "notes.txt", std::string(4096, 'x'));
  auto stall = fake::StorageFault::of(fake::StorageFaultKind::stall);
  // The pause is the window for switching the workspace off: the download waits 1.5 seconds and
  // then goes on, so it succeeds and the later check is what fails.
  stall.stall = std::chrono::milliseconds(1500);
  fake::transfers(*fake.state()).addStorageFault(stall);
  Answer answer;
  fetch(inA(file.id), answer);
  ASSERT_TRUE(eventually([&] { return downloads() == 1; }));
  // Has to follow the wait above; switched off any earlier, the workspace could be refused before
  // the download began.
  select(*account, kWorkspaceA, false);
  ASSERT_TRUE(answer.await());
  EXPECT_EQ(codeOf(answer), fp::Error::syncAnchorExpired);
  EXPECT_FALSE(answer.contents);
  EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

}  // namespace
}  // namespace vantrel::testing
