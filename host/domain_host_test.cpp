#include "host/domain_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "host/test_host.h"
#include "platform/fileprovider/error.h"

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;
using Request = scripted::ScriptedService::Request;
const ItemIdentifier& root() { return ItemIdentifier::rootContainer(); }
const ItemIdentifier& workingSet() { return ItemIdentifier::workingSet(); }

scripted::ScriptedService::Entry entry(const std::string& parent, const std::string& name, bool folder = false,
                                       const std::string& contents = "") {
  return {parent, name, folder, contents, 1};
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A change the host must refuse before recording anything, with the error
// (domain and code) it must refuse it with.
struct Refusal {
  const char* what;
  std::function<void()> change;
  std::string domain;
  std::int64_t code;
};

void expectRefused(const std::vector<Refusal>& refusals) {
  for (const Refusal& r : refusals) {
    try {
      r.change();
      ADD_FAILURE() << r.what << " was accepted";
    } catch (const Error& error) {
      EXPECT_EQ(std::pair(error.domain(), error.code()), std::pair(r.domain, r.code)) << r.what;
      EXPECT_FALSE(error.description().empty()) << r.what;
    }
  }
}

class DomainHostTest : public ::testing::Test {
 protected:
  TestHost test_;
  DomainHost& domain_ = test_.addDomain();
};

TEST_F(DomainHostTest, ListsThenFollowsChangesAndStartsOverWhenTheAnchorExpires) {
  auto& service = test_.service();
  service.put("docs", entry(root().rawValue(), "Docs", true));
  for (int i = 0; i < 5; ++i) service.put("f" + std::to_string(i), entry("docs", "f" + std::to_string(i) + ".txt"));
  test_.syncAll(workingSet());
  EXPECT_EQ(domain_.replica().children(ItemIdentifier("docs")).size(), 5u);

  service.erase("f0");
  service.put("f1", entry("docs", "renamed.txt"));
  domain_.signal(workingSet());
  EXPECT_EQ(domain_.signalledContainers(), std::vector<ItemIdentifier>{workingSet()});
  test_.syncAll(workingSet());
  EXPECT_TRUE(domain_.signalledContainers().empty());
  EXPECT_FALSE(domain_.replica().item(ItemIdentifier("f0")));
  EXPECT_EQ(domain_.replica().item(ItemIdentifier("f1"))->properties.filename, "renamed.txt");

  // The service forgets old anchors: the working set is listed again, and what
  // is gone meanwhile leaves the replica.
  service.erase("f2");
  service.expireAnchorsBefore(service.currentChange() + 1);
  test_.syncAll(workingSet());
  EXPECT_FALSE(domain_.replica().item(ItemIdentifier("f2")));
  EXPECT_TRUE(domain_.replica().item(ItemIdentifier("f3")));
  EXPECT_EQ(domain_.userVisibleURL(ItemIdentifier("f3")), test_.folder() / "visible" / "Test" / "Docs" / "f3.txt");
}

// A folder listed in several batches: a listing that fails half-way keeps the
// batches it wrote but is not done (no anchor), a page that expires starts it
// over, and the listing that completes removes what the service lost.
TEST_F(DomainHostTest, AListingOfManyBatchesIsDoneOnlyWhenItsLastPageIsWritten) {
  auto& service = test_.service();
  const ItemIdentifier big("big");
  service.put("big", entry(root().rawValue(), "Big", true));
  constexpr int kFiles = 5'500;  // pages of 200: more than a batch's worth
  const auto name = [](int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%05d", n);
    return std::string(text);
  };
  for (int n = 0; n < kFiles; ++n) service.put("big-" + name(n), entry("big", name(n) + ".txt"));
  test_.syncAll(root());
  const auto pagesThenFail = [&](int pages, fp::Error::Code code) {
    for (int page = 0; page < pages; ++page) service.failNext(Request::enumerate, nullptr);
    service.failNext(Request::enumerate, std::make_exception_ptr(fp::Error(code)));
  };

  pagesThenFail(26, fp::Error::serverUnreachable);
  EXPECT_THROW(test_.syncAll(big), fp::Error);
  const std::size_t written = domain_.replica().children(big).size();
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, static_cast<std::size_t>(kFiles));
  EXPECT_FALSE(domain_.replica().container(big).listed);
  EXPECT_FALSE(domain_.replica().container(big).anchor);

  service.erase("big-00010");
  pagesThenFail(26, fp::Error::pageExpired);
  test_.syncAll(big);
  EXPECT_TRUE(domain_.replica().container(big).listed);
  EXPECT_TRUE(domain_.replica().container(big).anchor);
  const std::vector<ReplicaItem> children = domain_.replica().children(big);
  ASSERT_EQ(children.size(), static_cast<std::size_t>(kFiles - 1));
  EXPECT_FALSE(domain_.replica().item(ItemIdentifier("big-00010")));
  EXPECT_EQ(children.front().localName, "00000.txt");
  EXPECT_EQ(children.back().localName, name(kFiles - 1) + ".txt");
}

TEST_F(DomainHostTest, FetchesContentsOnDemandAndACancelledFetchStoresNothing) {
  test_.service().put("a", entry(root().rawValue(), "a.txt", false, "hello"));
  test_.syncAll(workingSet());
  EXPECT_EQ(readFile(test_.fetch(ItemIdentifier("a"))), "hello");
  EXPECT_EQ(domain_.replica().item(ItemIdentifier("a"))->content, ContentState::materialized);
  domain_.evict(ItemIdentifier("a"));
  EXPECT_EQ(domain_.replica().item(ItemIdentifier("a"))->content, ContentState::dataless);

  test_.service().hold(Request::fetch, true);
  std::stop_source stop;
  std::thread canceller([&] {
    while (test_.service().log().back() != "fetch a") std::this_thread::yield();
    stop.request_stop();
  });
  EXPECT_THROW(domain_.fetch(ItemIdentifier("a"), nullptr, stop.get_token()), CancellationError);
  canceller.join();
  EXPECT_EQ(domain_.replica().item(ItemIdentifier("a"))->content, ContentState::dataless);
}

TEST_F(DomainHostTest, AnItemIsFetchedOnceWhileItsFetchRuns) {
  test_.service().put("a", entry(root().rawValue(), "a.txt", false, "hello"));
  test_.syncAll(workingSet());
  test_.service().hold(Request::fetch, true);
  std::future<std::filesystem::path> first =
      std::async(std::launch::async, [&] { return domain_.fetch(ItemIdentifier("a"), nullptr, {}); });
  while (test_.service().log().back() != "fetch a") std::this_thread::yield();

  // The wanted fetch is the running one: the background pass leaves it be,
  // and another request waits for it.
  domain_.fetchWanted({});
  std::future<std::filesystem::path> second =
      std::async(std::launch::async, [&] { return domain_.fetch(ItemIdentifier("a"), nullptr, {}); });
  test_.service().hold(Request::fetch, false);
  EXPECT_EQ(readFile(first.get()), "hello");
  EXPECT_EQ(readFile(second.get()), "hello");
  EXPECT_EQ(std::ranges::count(test_.service().log(), std::string("fetch a")), 1);
}

TEST_F(DomainHostTest, LocalChangesReachTheServiceWithThePlatformsErrorHandling) {
  auto& service = test_.service();
  test_.syncAll(workingSet());
  const ReplicaItem folder = domain_.createFolder(root(), "Projects", {});
  EXPECT_EQ(folder.pending, PendingChange::none);
  EXPECT_EQ(service.entry(folder.properties.identifier.rawValue())->name, "Projects");
  const ReplicaItem file = domain_.createFile(folder.properties.identifier, "plan.txt", test_.localFile("v1"), nullptr, {});
  EXPECT_EQ(service.entry(file.properties.identifier.rawValue())->contents, "v1");

  // A name the service has and the replica does not know yet: marked with the item that holds it.
  service.put("theirs", entry(folder.properties.identifier.rawValue(), "shared.txt", false, "theirs"));
  const ReplicaItem clash = domain_.createFile(folder.properties.identifier, "shared.txt", test_.localFile("v2"), nullptr, {});
  EXPECT_EQ(clash.syncState, SyncState::collision);
  EXPECT_EQ(clash.conflictingItem, ItemIdentifier("theirs"));
  test_.syncAll(workingSet());
  // Waiting for the folder's changes ends there: the clash waits for the user.
  try {
    domain_.waitForChangesBelow(folder.properties.identifier, {});
    ADD_FAILURE() << "the wait ended as if every change was sent";
  } catch (const fp::Error& error) {
    EXPECT_EQ(error.code(), fp::Error::cannotSynchronize);
  }

  // Signed out: the domain pauses until the next signal, then sends.
  service.failNext(Request::modify, std::make_exception_ptr(fp::Error(fp::Error::notAuthenticated)));
  domain_.move(file.properties.identifier, std::nullopt, std::string("final.txt"), {});
  EXPECT_TRUE(domain_.isPaused());
  EXPECT_EQ(service.entry(file.properties.identifier.rawValue())->name, "plan.txt");
  domain_.signal(workingSet());
  domain_.sendPendingChanges({});
  EXPECT_EQ(service.entry(file.properties.identifier.rawValue())->name, "final.txt");

  // A folder that is not empty on the service: its children are deleted first.
  domain_.move(clash.properties.identifier, std::nullopt, std::string("other.txt"), {});
  domain_.waitForChangesBelow(folder.properties.identifier, {});
  EXPECT_EQ(service.entry(domain_.replica().itemAt({"Projects", "other.txt"})->properties.identifier.rawValue())->name,
            "other.txt");
  domain_.remove(folder.properties.identifier, {});
  EXPECT_FALSE(service.entry(folder.properties.identifier.rawValue()));
  EXPECT_TRUE(service.entries().empty());
  EXPECT_FALSE(domain_.replica().hasPendingBelow(root()));
}

// What an item's rights forbid (the account's own folder holds only its
// workspaces, a reader's folder takes nothing) is refused before anything is
// recorded: accepted, it would be refused by the service once the caller was
// told it was done, and stay not synced for good. So is a name no folder
// can hold.
TEST_F(DomainHostTest, ChangesTheRightsOrTheNameForbidAreRefusedWithNothingRecorded) {
  auto& service = test_.service();
  const auto reader = fp::Capabilities::allowsReading.rawValue();
  service.setCapabilities(root().rawValue(), reader);
  service.put("docs", entry(root().rawValue(), "Docs", true));
  service.setCapabilities("docs", reader);
  service.put("a", entry("docs", "a.txt", false, "hello"));
  service.setCapabilities("a", reader);
  service.put("mine", entry(root().rawValue(), "Mine", true));
  service.put("b", entry("mine", "b.txt", false, "mine"));
  test_.syncAll(workingSet());
  const ItemIdentifier docs("docs");
  const ItemIdentifier a("a");
  const ItemIdentifier mine("mine");

  const std::string cocoa(kCocoaErrorDomain);
  const std::int64_t denied = CocoaError::fileWriteNoPermission;
  const std::int64_t badName = CocoaError::fileWriteInvalidFileName;
  expectRefused({
      {"a folder at the account's folder", [&] { domain_.createFolder(root(), "New", {}); }, cocoa, denied},
      {"a file at the account's folder",
       [&] { domain_.createFile(root(), "new.txt", test_.localFile("x"), nullptr, {}); }, cocoa, denied},
      {"a folder in a reader's folder", [&] { domain_.createFolder(docs, "New", {}); }, cocoa, denied},
      {"writing a reader's file", [&] { domain_.replaceContents(a, test_.localFile("x"), nullptr, {}); }, cocoa, denied},
      {"renaming it", [&] { domain_.move(a, std::nullopt, std::string("b.txt"), {}); }, cocoa, denied},
      {"moving it", [&] { domain_.move(a, mine, std::nullopt, {}); }, cocoa, denied},
      {"moving a free item into the account's folder",
       [&] { domain_.move(ItemIdentifier("b"), root(), std::nullopt, {}); }, cocoa, denied},
      {"trashing it", [&] { domain_.move(a, ItemIdentifier::trashContainer(), std::nullopt, {}); }, cocoa, denied},
      {"removing it", [&] { domain_.remove(a, {}); }, cocoa, denied},
      {"an empty name", [&] { domain_.createFolder(mine, "", {}); }, cocoa, badName},
      {"a name \"..\"", [&] { domain_.createFolder(mine, "..", {}); }, cocoa, badName},
      {"a name with a slash",
       [&] { domain_.createFile(mine, "../x", test_.localFile("x"), nullptr, {}); }, cocoa, badName},
      {"a name with NUL", [&] { domain_.createFolder(mine, std::string("a\0b", 3), {}); }, cocoa, badName},
      {"a name that is not UTF-8", [&] { domain_.createFolder(mine, "caf\xe9", {}); }, cocoa, badName},
      {"a rename to a bad name", [&] { domain_.move(mine, std::nullopt, std::string("."), {}); }, cocoa, badName},
  });
  EXPECT_FALSE(domain_.replica().hasPendingBelow(root()));
  EXPECT_EQ(domain_.replica().children(root()).size(), 2u);
  EXPECT_EQ(domain_.replica().children(mine).size(), 1u);
  EXPECT_EQ(domain_.replica().item(a)->localName, "a.txt");
  EXPECT_EQ(service.entries().size(), 4u);
  for (const std::string& request : service.log()) {
    EXPECT_FALSE(request.starts_with("create") || request.starts_with("modify") || request.starts_with("delete")) << request;
  }

  // What the rights allow still goes through: the user's own folder takes new items.
  const ReplicaItem made = domain_.createFolder(mine, "Notes", {});
  EXPECT_EQ(service.entry(made.properties.identifier.rawValue())->name, "Notes");
}

// An item under a file, or a folder moved into itself or a folder inside it,
// would leave the tree (shown nowhere, a loop of folders): refused with
// nothing recorded.
TEST_F(DomainHostTest, NothingIsMadeUnderAFileOrMovedIntoItself) {
  auto& service = test_.service();
  service.put("a", entry(root().rawValue(), "A", true));
  service.put("b", entry("a", "B", true));
  service.put("f", entry(root().rawValue(), "f.txt", false, "file"));
  service.put("g", entry(root().rawValue(), "g.txt", false, "other"));
  test_.syncAll(workingSet());
  const ItemIdentifier a("a");
  const ItemIdentifier b("b");
  const ItemIdentifier f("f");
  const std::string host = "Vantrel.Host";
  expectRefused({
      {"a folder in a file", [&] { domain_.createFolder(f, "X", {}); }, host, 7},
      {"a file in a file", [&] { domain_.createFile(f, "x.txt", test_.localFile("x"), nullptr, {}); }, host, 7},
      {"a file moved into a file", [&] { domain_.move(ItemIdentifier("g"), f, std::nullopt, {}); }, host, 7},
      {"a folder moved into itself", [&] { domain_.move(a, a, std::nullopt, {}); }, host, 8},
      {"a folder moved into a folder inside it", [&] { domain_.move(a, b, std::nullopt, {}); }, host, 8},
  });
  EXPECT_FALSE(domain_.replica().hasPendingBelow(root()));
  EXPECT_EQ(domain_.replica().children(root()).size(), 3u);
  EXPECT_EQ(domain_.replica().itemAt({"A", "B"})->properties.identifier, b);
  for (const std::string& request : service.log()) {
    EXPECT_FALSE(request.starts_with("create") || request.starts_with("modify")) << request;
  }
  // A folder moved into a sibling folder is no loop.
  service.put("c", entry(root().rawValue(), "C", true));
  test_.syncAll(workingSet());
  domain_.move(ItemIdentifier("c"), b, std::nullopt, {});
  EXPECT_EQ(service.entry("c")->parent, "b");
}

// A name another item of the folder holds, in either Unicode normal form, is
// refused before anything is recorded: the service would refuse it as a
// collision, and the new or moved item would wait marked for good.
TEST_F(DomainHostTest, ANameAnotherItemOfTheFolderHoldsIsRefusedWithNothingRecorded) {
  auto& service = test_.service();
  service.put("d", entry(root().rawValue(), "Docs", true));
  service.put("r", entry("d", "r\xc3\xa9sum\xc3\xa9.txt", false, "composed"));  // NFC
  service.put("n", entry("d", "notes.txt", false, "notes"));
  service.put("m", entry(root().rawValue(), "notes.txt", false, "other notes"));
  test_.syncAll(workingSet());
  const ItemIdentifier docs("d");
  const std::string collision(fp::kErrorDomain);
  const std::int64_t code = fp::Error::filenameCollision;
  expectRefused({
      {"a folder", [&] { domain_.createFolder(root(), "Docs", {}); }, collision, code},
      {"a file", [&] { domain_.createFile(docs, "notes.txt", test_.localFile("x"), nullptr, {}); }, collision, code},
      {"a file named in the other normal form",
       [&] { domain_.createFile(docs, "re\xcc\x81sume\xcc\x81.txt", test_.localFile("x"), nullptr, {}); }, collision,
       code},
      {"a rename", [&] { domain_.move(ItemIdentifier("n"), std::nullopt, std::string("r\xc3\xa9sum\xc3\xa9.txt"), {}); },
       collision, code},
      {"a move", [&] { domain_.move(ItemIdentifier("m"), docs, std::nullopt, {}); }, collision, code},
  });
  EXPECT_FALSE(domain_.replica().hasPendingBelow(root()));
  EXPECT_EQ(domain_.replica().children(docs).size(), 2u);
  EXPECT_EQ(domain_.replica().children(root()).size(), 2u);
  for (const std::string& request : service.log()) {
    EXPECT_FALSE(request.starts_with("create") || request.starts_with("modify")) << request;
  }
  // An item keeps its own name, and may take another that is free.
  domain_.move(ItemIdentifier("n"), std::nullopt, std::string("notes.txt"), {});
  domain_.move(ItemIdentifier("m"), docs, std::string("more notes.txt"), {});
  EXPECT_EQ(service.entry("m")->parent, "d");
}

// Readers of the replica are told which folders' children a change touched,
// by the folder's row (which an identifier replaced by the service's answer
// keeps), and everything where the change cannot tell.
TEST_F(DomainHostTest, ReadersAreToldTheFoldersAChangeTouchedByName) {
  auto& service = test_.service();
  service.put("docs", entry(root().rawValue(), "Docs", true));
  service.put("box", entry(root().rawValue(), "Box", true));
  test_.syncAll(workingSet());
  const std::int64_t docs = domain_.replica().item(ItemIdentifier("docs"))->row;
  const std::int64_t box = domain_.replica().item(ItemIdentifier("box"))->row;

  std::mutex mutex;
  TouchedFolders told;
  domain_.setReplicaObserver([&](const TouchedFolders& touched) {
    std::lock_guard lock(mutex);
    told.merge(touched);
  });
  struct StopObserving {
    DomainHost& domain;
    ~StopObserving() { domain.setReplicaObserver(nullptr); }
  } stopObserving{domain_};
  const auto take = [&] {
    std::lock_guard lock(mutex);
    return std::exchange(told, TouchedFolders{});
  };
  using Names = std::map<std::int64_t, std::set<std::string>>;

  // Made, sent and answered with the service's identifier: the same row and name.
  const ReplicaItem made = domain_.createFile(ItemIdentifier("docs"), "new.txt", test_.localFile("v1"), nullptr, {});
  ASSERT_EQ(made.pending, PendingChange::none);
  TouchedFolders touched = take();
  EXPECT_FALSE(touched.everything);
  EXPECT_TRUE(touched.whole.empty());
  EXPECT_EQ(touched.names, (Names{{docs, {"new.txt"}}}));

  // Moved and renamed: its old folder by its old name, its new one by its new name.
  domain_.move(made.properties.identifier, ItemIdentifier("box"), std::string("moved.txt"), {});
  touched = take();
  EXPECT_FALSE(touched.everything);
  EXPECT_EQ(touched.names, (Names{{docs, {"new.txt"}}, {box, {"moved.txt"}}}));

  // At the top, in place, and removed.
  const ReplicaItem top = domain_.createFile(root(), "top.txt", test_.localFile("v1"), nullptr, {});
  domain_.replaceContents(top.properties.identifier, test_.localFile("v2 longer"), nullptr, {});
  domain_.remove(made.properties.identifier, {});
  touched = take();
  EXPECT_FALSE(touched.everything);
  EXPECT_EQ(touched.names, (Names{{TouchedFolders::kRootFolder, {"top.txt"}}, {box, {"moved.txt"}}}));

  // A report of the service cannot tell.
  service.put("other", entry("docs", "other.txt"));
  test_.syncAll(workingSet());
  EXPECT_TRUE(take().everything);
}

TEST_F(DomainHostTest, RefusedChangesAreUndoneSentAgainOnANewBaseOrMarkedNotSynced) {
  auto& service = test_.service();
  for (const char* name : {"kept", "named", "based", "stuck"}) {
    service.put(name, entry(root().rawValue(), std::string(name) + ".txt", false, name));
  }
  test_.syncAll(workingSet());
  const auto local = [&](const char* identifier) { return domain_.replica().item(ItemIdentifier(identifier)); };

  // A deletion the service rejects: the item is back as the service has it.
  service.failNext(Request::remove, std::make_exception_ptr(fp::Error(fp::Error::deletionRejected)));
  domain_.remove(ItemIdentifier("kept"), {});
  ASSERT_TRUE(service.entry("kept"));
  ASSERT_TRUE(local("kept"));
  EXPECT_EQ(local("kept")->pending, PendingChange::none);
  EXPECT_EQ(local("kept")->properties.filename, "kept.txt");

  // No right to rename: the service's name comes back.
  service.failNext(Request::modify, std::make_exception_ptr(CocoaError(CocoaError::fileWriteNoPermission)));
  domain_.move(ItemIdentifier("named"), std::nullopt, std::string("renamed.txt"), {});
  EXPECT_EQ(service.entry("named")->name, "named.txt");
  EXPECT_EQ(local("named")->properties.filename, "named.txt");
  EXPECT_EQ(local("named")->pending, PendingChange::none);

  // A base version the service no longer has: looked up again, sent again.
  service.failNext(Request::modify, std::make_exception_ptr(fp::Error(fp::Error::versionNoLongerAvailable)));
  domain_.move(ItemIdentifier("based"), std::nullopt, std::string("rebased.txt"), {});
  EXPECT_EQ(service.entry("based")->name, "rebased.txt");
  EXPECT_EQ(local("based")->pending, PendingChange::none);

  // Cannot synchronise: the change stays here, marked as not synced.
  service.failNext(Request::modify, std::make_exception_ptr(fp::Error(fp::Error::cannotSynchronize)));
  domain_.move(ItemIdentifier("stuck"), std::nullopt, std::string("moved.txt"), {});
  EXPECT_EQ(service.entry("stuck")->name, "stuck.txt");
  EXPECT_EQ(local("stuck")->properties.filename, "moved.txt");
  EXPECT_EQ(local("stuck")->syncState, SyncState::notSynced);
}

TEST_F(DomainHostTest, AnUnreachableServiceIsRetriedWithABackOffThatStartsOverOnceItAnswers) {
  auto& service = test_.service();
  service.put("a", entry(root().rawValue(), "a.txt"));
  test_.syncAll(workingSet());
  const auto sends = [&] { return std::ranges::count(service.log(), std::string("modify a")); };
  const auto unreachable = [&] {
    service.failNext(Request::modify, std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable)));
  };

  unreachable();
  unreachable();
  domain_.move(ItemIdentifier("a"), std::nullopt, std::string("b.txt"), {});  // fails; next try in 1 s
  domain_.sendPendingChanges({});
  EXPECT_EQ(sends(), 1);
  test_.clock().advance(std::chrono::seconds(1));
  domain_.sendPendingChanges({});  // fails again; next try in 2 s
  EXPECT_EQ(sends(), 2);
  test_.clock().advance(std::chrono::seconds(1));
  domain_.sendPendingChanges({});
  EXPECT_EQ(sends(), 2);
  test_.clock().advance(std::chrono::seconds(1));
  domain_.sendPendingChanges({});
  EXPECT_EQ(sends(), 3);
  EXPECT_EQ(service.entry("a")->name, "b.txt");

  // The service answered: the next outage waits 1 s again, not 4 s.
  unreachable();
  domain_.move(ItemIdentifier("a"), std::nullopt, std::string("c.txt"), {});
  test_.clock().advance(std::chrono::seconds(1));
  domain_.sendPendingChanges({});
  EXPECT_EQ(sends(), 5);
  EXPECT_EQ(service.entry("a")->name, "c.txt");
}

void factoryThatCannotStart(const fp::ExtensionHostServices&, fp::ExtensionInstance&) {
  throw std::runtime_error("the plug-in could not start");
}

// What the domain's requests end with: the text of the error they throw.
template <class Call>
std::string failureOf(Call&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

TEST(HostTest, ADomainWhoseExtensionCannotStartStaysRegisteredAndAnswersWithTheStartError) {
  TestHost::Options options;
  options.factory = &factoryThatCannotStart;
  TestHost test(options);
  DomainHost& domain = test.addDomain();
  EXPECT_EQ(failureOf([&] { test.syncAll(workingSet()); }), "the plug-in could not start");
  EXPECT_EQ(failureOf([&] { test.syncAll(root()); }), "the plug-in could not start");

  // A local change is kept, not lost, and marked as not synced.
  const ReplicaItem folder = domain.createFolder(root(), "Projects", {});
  EXPECT_EQ(folder.pending, PendingChange::create);
  EXPECT_EQ(folder.syncState, SyncState::notSynced);
  EXPECT_EQ(test.host().domains().size(), 1u);
}

TEST(HostTest, RemovingADomainPreservesItsUnsentFiles) {
  TestHost test;
  DomainHost& domain = test.addDomain("d", "Dirty");
  test.service().failNext(Request::create, std::make_exception_ptr(fp::Error(fp::Error::notAuthenticated)));
  domain.createFile(root(), "draft.txt", test.localFile("unsent"), nullptr, {});
  const auto preserved = test.host().removeDomain({"d", "Dirty"}, fp::DomainRemovalMode::preserveDirtyUserData);
  ASSERT_TRUE(preserved);
  EXPECT_EQ(readFile(*preserved / "draft.txt"), "unsent");
  EXPECT_TRUE(test.host().domains().empty());
  EXPECT_FALSE(test.host().domainHost("d"));
}

// The unsent files of a removed domain are kept whatever its name (the
// service names it, at any length), and a removal that cannot keep them
// removes nothing: the domain runs on with them, and a later removal keeps them.
TEST(HostTest, ARemovalKeepsTheUnsentFilesOrRemovesNothing) {
  TestHost test;
  const fp::Domain named{"d", std::string(250, 'N')};
  test.host().addDomain(named);
  test.service().failNext(Request::create, std::make_exception_ptr(fp::Error(fp::Error::notAuthenticated)));
  test.domain("d").createFile(root(), "draft.txt", test.localFile("unsent"), nullptr, {});
  const auto preserved = test.host().removeDomain(named, fp::DomainRemovalMode::preserveDirtyUserData);
  ASSERT_TRUE(preserved);
  EXPECT_EQ(readFile(*preserved / "draft.txt"), "unsent");

  const fp::Domain other{"e", "Other"};
  test.host().addDomain(other);
  test.service().failNext(Request::create, std::make_exception_ptr(fp::Error(fp::Error::notAuthenticated)));
  test.domain("e").createFile(root(), "kept.txt", test.localFile("unsent too"), nullptr, {});
  const std::filesystem::path place = test.host().options().preservedRoot;
  std::filesystem::remove_all(place);
  std::ofstream(place) << "a file where the folder goes";
  EXPECT_ANY_THROW(test.host().removeDomain(other, fp::DomainRemovalMode::preserveDirtyUserData));
  EXPECT_EQ(test.host().domains(), std::vector<fp::Domain>{other});
  ASSERT_TRUE(test.host().domainHost("e"));
  std::filesystem::remove(place);
  const auto kept = test.host().removeDomain(other, fp::DomainRemovalMode::preserveDirtyUserData);
  ASSERT_TRUE(kept);
  EXPECT_EQ(readFile(*kept / "kept.txt"), "unsent too");
  EXPECT_TRUE(test.host().domains().empty());
}

// A Manager request for a change fails when the extension refused it, kept
// marked, undid it or dropped it, so that vantrel-fp never reports a refused
// change as done; a change kept to be sent later is no refusal.
TEST(HostTest, AManagerChangeTheExtensionRefusedFailsTheRequest) {
  TestHost test;
  test.addDomain();
  auto& service = test.service();
  service.put("a", entry(root().rawValue(), "a.txt", false, "service's"));
  test.syncAll(workingSet());
  const auto call = [&](const std::string& method, nlohmann::json params) {
    params["domain"] = "test-domain";
    return test.host().handle(method, params, nullptr, {}, {});
  };
  const auto refusal = [](Request request, std::exception_ptr error) { return std::pair(request, std::move(error)); };
  const auto cannot = std::make_exception_ptr(fp::Error(fp::Error::cannotSynchronize));
  const auto denied = std::make_exception_ptr(CocoaError(CocoaError::fileWriteNoPermission));
  struct Case {
    const char* what;
    std::pair<Request, std::exception_ptr> failure;
    std::string method;
    nlohmann::json params;
  };
  for (const Case& c : std::vector<Case>{
           {"a folder kept, marked", refusal(Request::create, cannot), "mkdir", {{"parentPath", ""}, {"name", "Kept"}}},
           {"a file dropped", refusal(Request::create, denied), "put",
            {{"parentPath", ""}, {"name", "new.txt"}, {"source", test.localFile("new").string()}}},
           {"a rename undone", refusal(Request::modify, denied), "move", {{"path", "a.txt"}, {"name", "b.txt"}}},
           {"a trashing undone", refusal(Request::modify, denied), "trash", {{"path", "a.txt"}}},
           {"new contents undone", refusal(Request::modify, denied), "replace",
            {{"path", "a.txt"}, {"source", test.localFile("mine").string()}}},
           {"a deletion put back", refusal(Request::remove, std::make_exception_ptr(fp::Error(fp::Error::deletionRejected))),
            "remove", {{"path", "a.txt"}}},
       }) {
    service.failNext(c.failure.first, c.failure.second);
    try {
      call(c.method, c.params);
      ADD_FAILURE() << c.what << ": reported as done";
    } catch (const Error& error) {
      EXPECT_EQ(std::pair(error.domain(), error.code()), std::pair(std::string("Vantrel.Host"), std::int64_t{9})) << c.what;
    }
  }
  EXPECT_EQ(service.entry("a")->name, "a.txt");
  EXPECT_EQ(readFile(test.fetch(ItemIdentifier("a"))), "service's");
  EXPECT_EQ(test.domain().replica().itemAt({"Kept"})->syncState, SyncState::notSynced);

  // Kept to be sent once the service answers: done as far as the caller goes.
  service.failNext(Request::create, std::make_exception_ptr(fp::Error(fp::Error::serverUnreachable)));
  EXPECT_EQ(call("mkdir", {{"parentPath", ""}, {"name", "Later"}})["pending"], "create");
  EXPECT_EQ(call("move", {{"path", "a.txt"}, {"name", "b.txt"}})["filename"], "b.txt");
}

// The host serves the domains' folders itself: a file of one is read from
// its domain, never through the folder (there is none here, as no view is
// mounted), and a name there that no item has is no file to read.
TEST(HostTest, AFileOfADomainsFolderIsReadFromItsDomain) {
  TestHost test;
  test.addDomain();
  test.service().put("a", entry(root().rawValue(), "a.txt", false, "alpha"));
  test.service().put("d", entry(root().rawValue(), "Docs", true));
  test.syncAll(workingSet());
  const std::filesystem::path source = test.domain().userVisibleURL(ItemIdentifier("a"));
  ASSERT_FALSE(std::filesystem::exists(source));
  const auto put = [&](const std::filesystem::path& file) {
    return test.host().handle(
        "put", {{"domain", "test-domain"}, {"parentPath", "Docs"}, {"name", "copy.txt"}, {"source", file.string()}},
        nullptr, {}, {});
  };
  const nlohmann::json copy = put(source);
  EXPECT_EQ(test.service().entry(copy["identifier"].get<std::string>())->contents, "alpha");
  try {
    put(source.parent_path() / "none.txt");
    ADD_FAILURE() << "a name no item has was read";
  } catch (const fp::Error& error) {
    EXPECT_EQ(error.code(), fp::Error::noSuchItem);
  }
}

// A request whose parameters are of the wrong kind says which one, as a bad
// request, rather than failing somewhere inside.
TEST(HostTest, ABadRequestSaysWhatIsWrongWithIt) {
  TestHost test;
  test.addDomain();
  for (const nlohmann::json& params : {
           nlohmann::json{{"domain", "test-domain"}, {"page", ""}, {"size", "many"}},
           nlohmann::json{{"domain", "test-domain"}, {"page", ""}, {"size", 1.5}},
           nlohmann::json{{"domain", 7}, {"page", ""}},
           nlohmann::json{{"domain", "test-domain"}},
       }) {
    try {
      test.host().handle("materializedItems", params, nullptr, {}, {});
      ADD_FAILURE() << params.dump();
    } catch (const Error& error) {
      EXPECT_EQ(std::pair(error.domain(), error.code()), std::pair(std::string("Vantrel.HostProtocol"), std::int64_t{2}))
          << params.dump() << ": " << error.description();
    }
  }
}

TEST_F(DomainHostTest, UnsentFilesArePreservedInTheFoldersTheyWereIn) {
  auto& service = test_.service();
  service.put("a", entry(root().rawValue(), "A", true));
  service.put("b", entry(root().rawValue(), "B", true));
  test_.syncAll(root());
  for (const char* folder : {"a", "b"}) {
    domain_.recordFile(ItemIdentifier(folder), "same.txt", test_.localFile(std::string("in ") + folder));
  }
  const auto preserved = domain_.preserveDirtyFiles(test_.folder() / "kept");  // recorded, never sent
  ASSERT_TRUE(preserved);
  EXPECT_EQ(readFile(*preserved / "A" / "same.txt"), "in a");
  EXPECT_EQ(readFile(*preserved / "B" / "same.txt"), "in b");
}

}  // namespace
}  // namespace vantrel::host
