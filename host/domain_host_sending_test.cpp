// Sending several pending changes at a time, in an order the service can
// follow: requests are held at the scripted service to see which go together.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "host/domain_host.h"
#include "host/test_host.h"

namespace vantrel::host {
namespace {

using fp::ItemIdentifier;
using Request = scripted::ScriptedService::Request;
const ItemIdentifier& root() { return ItemIdentifier::rootContainer(); }

class DomainHostSendingTest : public ::testing::Test {
 protected:
  void TearDown() override { test_.service().hold(Request::create, false); }

  // Sends in the background while the test looks at what reached the service.
  std::future<void> sendInTheBackground() {
    return std::async(std::launch::async, [this] { domain_.sendPendingChanges({}); });
  }
  // Waits until `count` requests starting with `prefix` reached the service.
  void awaitRequests(const std::string& prefix, std::size_t count) {
    while (requests(prefix).size() < count) std::this_thread::yield();
  }
  std::vector<std::string> requests(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : test_.service().log()) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }
  // Where `request` is in the service's log; the log's size when it is not there.
  std::size_t positionOf(const std::string& request) {
    const std::vector<std::string> log = test_.service().log();
    return static_cast<std::size_t>(std::ranges::find(log, request) - log.begin());
  }
  std::optional<scripted::ScriptedService::Entry> entryNamed(const std::string& parent, const std::string& name) {
    for (const auto& [identifier, entry] : test_.service().entries()) {
      if (entry.parent == parent && entry.name == name) return entry;
    }
    return std::nullopt;
  }
  ReplicaItem file(const ItemIdentifier& parent, const std::string& name, const std::string& contents = "x") {
    return domain_.recordFile(parent, name, test_.localFile(contents));
  }

  TestHost test_;
  DomainHost& domain_ = test_.addDomain();
};

// New items go several at a time, each in a new folder only once the
// folder's creation was answered.
TEST_F(DomainHostSendingTest, CreationsGoSeveralAtATimeAndAFolderBeforeWhatIsInIt) {
  test_.service().hold(Request::create, true);
  const ReplicaItem folder = domain_.recordFolder(root(), "New");
  const ReplicaItem inside = file(folder.properties.identifier, "inside");
  std::vector<ReplicaItem> loose;
  for (int i = 0; i < 6; ++i) loose.push_back(file(root(), "loose" + std::to_string(i)));
  std::future<void> sending = sendInTheBackground();

  awaitRequests("create ", 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a fifth, which must not come
  EXPECT_EQ(requests("create ").size(), 4u);
  EXPECT_EQ(positionOf("create " + inside.properties.identifier.rawValue()), test_.service().log().size());
  test_.service().hold(Request::create, false);
  sending.get();

  const auto made = entryNamed(root().rawValue(), "New");
  ASSERT_TRUE(made);
  const std::string folderIdentifier = domain_.replica().itemAtRow(folder.row)->properties.identifier.rawValue();
  EXPECT_TRUE(entryNamed(folderIdentifier, "inside"));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(entryNamed(root().rawValue(), "loose" + std::to_string(i))) << i;
  EXPECT_TRUE(domain_.replica().pendingChanges().empty());
}

// A lock file created, renamed over its file while its creation is out, and
// created again: the service ends with the file's new contents and one new
// lock, and never sees two locks at once (which it would refuse).
TEST_F(DomainHostSendingTest, ALockRenamedOverItsFileWhileItsCreationIsOutEndsAsTheProgramLeftIt) {
  test_.service().put("config", {root().rawValue(), "config", false, "old", 1});
  test_.syncAll(ItemIdentifier::workingSet());
  test_.service().hold(Request::create, true);
  const ReplicaItem lock = file(root(), "config.lock", "first");
  std::future<void> sending = sendInTheBackground();
  awaitRequests("create " + lock.properties.identifier.rawValue(), 1);

  // What a rename of the lock over the file records, then the next lock.
  domain_.recordContents(ItemIdentifier("config"), domain_.replica().contentPath(*domain_.replica().itemAtRow(lock.row)));
  domain_.recordRemoval(lock.properties.identifier);
  const ReplicaItem next = file(root(), "config.lock", "second");
  EXPECT_EQ(next.localName, "config.lock");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(requests("create ").size(), 1u);  // the new lock waits for the old one's removal
  test_.service().hold(Request::create, false);
  sending.get();
  domain_.sendPendingChanges({});

  EXPECT_EQ(test_.service().entry("config")->contents, "first");
  ASSERT_TRUE(entryNamed(root().rawValue(), "config.lock"));
  EXPECT_EQ(entryNamed(root().rawValue(), "config.lock")->contents, "second");
  EXPECT_EQ(test_.service().entries().size(), 2u);
  EXPECT_FALSE(domain_.replica().itemAtRow(lock.row));
  const ReplicaItem sent = *domain_.replica().itemAtRow(next.row);
  EXPECT_EQ(sent.pending, PendingChange::none);
  EXPECT_EQ(sent.syncState, SyncState::synced);
}

// A rename waits for what came before it and holds back what comes after it.
TEST_F(DomainHostSendingTest, ARenameIsSentBetweenTheChangesBeforeAndAfterIt) {
  test_.service().put("x", {root().rawValue(), "x", false, "x", 1});
  test_.syncAll(ItemIdentifier::workingSet());
  test_.service().hold(Request::create, true);
  const ReplicaItem before = file(root(), "before");
  domain_.recordMove(ItemIdentifier("x"), std::nullopt, std::string("renamed"));
  const ReplicaItem after = file(root(), "x");
  std::future<void> sending = sendInTheBackground();
  awaitRequests("create ", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(requests("modify ").size(), 0u);
  EXPECT_EQ(requests("create ").size(), 1u);
  test_.service().hold(Request::create, false);
  sending.get();

  const std::size_t rename = positionOf("modify x");
  EXPECT_LT(positionOf("create " + before.properties.identifier.rawValue()), rename);
  EXPECT_LT(rename, positionOf("create " + after.properties.identifier.rawValue()));
  EXPECT_EQ(test_.service().entry("x")->name, "renamed");
  EXPECT_TRUE(entryNamed(root().rawValue(), "x"));
  EXPECT_TRUE(domain_.replica().pendingChanges().empty());
}

}  // namespace
}  // namespace vantrel::host
