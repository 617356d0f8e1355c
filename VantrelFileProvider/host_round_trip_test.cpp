// The extension as the host drives it: the real ProviderExtension in a
// TestHost, against the fake service and real indexes. Listings and change
// enumerations of the account's root, working set and trash, and of a
// workspace folder, reach the host's replica page by page and batch by batch
// (the host suggests one item per page and per batch, so every listing
// chains continuations and every change run goes through 33-byte anchors),
// and the service's edits, moves, trashes and deletions arrive as updates
// and deletions. A legacy domain whose membership ends is removed from the
// running host, by the extension's own refresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VantrelFileProvider/extension_test_support.h"
#include "VantrelFileProvider/provider_extension.h"
#include "host/test_host.h"

namespace vantrel::testing {
namespace {

using fp::ItemIdentifier;

// A third workspace, which the user joins during a test.
constexpr const char* kWorkspaceC = "0c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kRootC = "1c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class HostRoundTripTest;
HostRoundTripTest* current = nullptr;  // the running test, for the factory

class HostRoundTripTest : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    current = this;
  }
  void TearDown() override {
    testHost.reset();
    current = nullptr;
    ExtensionTest::TearDown();
  }

  // The extension of the host's domain, made as the plug-in's factory does,
  // with this test's fake service, clock and desktop doubles.
  static void makeExtension(const fp::ExtensionHostServices& services, fp::ExtensionInstance& made) {
    ExtensionEnvironment environment = current->environment();
    environment.host.domain = services.domain;
    environment.host.manager = services.manager;
    auto extension = std::make_shared<ProviderExtension>(std::move(environment));
    current->made = extension;
    made.extension = extension;
    made.customActions = extension;
  }

  // Mounts the account and registers its domain with a new host.
  host::DomainHost& start() {
    account.emplace(mountAccount());
    testHost = std::make_unique<host::TestHost>(host::TestHost::Options{
        .factory = &makeExtension, .extensionBundle = nullptr, .suggestedPageSize = 1, .suggestedBatchSize = 1});
    return testHost->addDomain(domain.identifier, domain.displayName);
  }

  host::DomainHost& domainHost() { return testHost->domain(domain.identifier); }

  // Every item below `container` in the replica, as "folder/name" paths.
  std::set<std::string> tree(const ItemIdentifier& container = ItemIdentifier::rootContainer()) {
    std::set<std::string> paths;
    const std::function<void(const ItemIdentifier&, const std::string&)> walk = [&](const ItemIdentifier& folder,
                                                                                const std::string& prefix) {
      for (const host::ReplicaItem& child : domainHost().replica().children(folder)) {
        paths.insert(prefix + child.localName);
        if (child.properties.isFolder) walk(child.properties.identifier, prefix + child.localName + "/");
      }
    };
    walk(container, "");
    return paths;
  }

  ItemIdentifier identifierOf(const std::string& workspace, const std::string& item) const {
    for (const auto& entry : account->catalog().workspaces) {
      if (entry.workspace.id == workspace) return account->identifier(entry.workspace, item);
    }
    throw std::runtime_error("no workspace " + workspace);
  }

  std::size_t anchorSize(const ItemIdentifier& container) {
    const auto anchor = domainHost().replica().container(container).anchor;
    return anchor ? anchor->size() : 0;
  }

  std::optional<AccountMount> account;
  std::unique_ptr<host::TestHost> testHost;
  std::weak_ptr<ProviderExtension> made;  // the last extension the factory made
};

TEST_F(HostRoundTripTest, TheAccountsContainersReachTheReplicaAndFollowTheService) {
  std::string plans, draft, moved, old, gone;
  {
    auto state = fake.state();
    plans = state->addFolder(kWorkspaceA, kRootA, "Plans").id;
    draft = state->addFile(kWorkspaceA, kRootA, "draft.txt", "d").id;
    moved = state->addFile(kWorkspaceA, kRootA, "moved.txt", "m").id;
    old = state->addFile(kWorkspaceA, plans, "old.txt", "o").id;
    gone = state->addFile(kWorkspaceB, kRootB, "gone.txt", "g").id;
    state->addFile(kWorkspaceB, kRootB, "kept.txt", "k");
  }
  host::DomainHost& domainHost = start();
  testHost->syncAll(ItemIdentifier::rootContainer(), domain.identifier);
  testHost->syncAll(ItemIdentifier::workingSet(), domain.identifier);
  EXPECT_EQ(tree(), (std::set<std::string>{"design", "design/Plans", "design/Plans/old.txt", "design/draft.txt",
                                           "design/moved.txt", "legal", "legal/gone.txt", "legal/kept.txt"}));
  EXPECT_EQ(anchorSize(ItemIdentifier::rootContainer()), 32u);
  EXPECT_EQ(anchorSize(ItemIdentifier::workingSet()), 32u);

  {
    auto state = fake.state();
    state->rename(kWorkspaceA, draft, "final.txt");
    state->move(kWorkspaceA, moved, plans);
    state->trash(kWorkspaceA, old);
    state->deletePermanently(kWorkspaceB, gone);
    state->addFile(kWorkspaceB, kRootB, "new.txt", "n");
  }
  domainHost.signal(ItemIdentifier::workingSet());
  testHost->syncAll(ItemIdentifier::workingSet(), domain.identifier);
  EXPECT_EQ(tree(), (std::set<std::string>{"design", "design/Plans", "design/Plans/moved.txt", "design/final.txt",
                                           "legal", "legal/kept.txt", "legal/new.txt"}));
  EXPECT_FALSE(domainHost.replica().item(identifierOf(kWorkspaceB, gone)));
  EXPECT_EQ(domainHost.replica().item(identifierOf(kWorkspaceA, old))->properties.parent,
            ItemIdentifier::trashContainer());
  EXPECT_EQ(anchorSize(ItemIdentifier::workingSet()), 32u);

  testHost->syncAll(ItemIdentifier::trashContainer(), domain.identifier);
  EXPECT_EQ(tree(ItemIdentifier::trashContainer()), std::set<std::string>{"old.txt"});
  fake.state()->restore(kWorkspaceA, old);
  testHost->syncAll(ItemIdentifier::trashContainer(), domain.identifier);
  testHost->syncAll(ItemIdentifier::workingSet(), domain.identifier);
  EXPECT_TRUE(tree(ItemIdentifier::trashContainer()).empty());
  EXPECT_TRUE(tree().contains("design/Plans/old.txt"));
}

TEST_F(HostRoundTripTest, AThirdWorkspaceJoinsTheRootAndTheWorkingSet) {
  fake.state()->addFile(kWorkspaceA, kRootA, "a.txt", "a");
  start();
  testHost->syncAll(ItemIdentifier::rootContainer(), domain.identifier);
  testHost->syncAll(ItemIdentifier::workingSet(), domain.identifier);
  {
    auto state = fake.state();
    state->addWorkspace(kWorkspaceC, "Sales", "sales", kRootC);
    state->setMembership(kUserID, kWorkspaceC, fake::Role::editor);
    state->addFile(kWorkspaceC, kRootC, "c.txt", "c");
  }
  account.emplace(AccountMount::load(settings())->refresh(settings(), api(), {}));
  select(*account, kWorkspaceC, true);
  testHost->syncAll(ItemIdentifier::rootContainer(), domain.identifier);
  testHost->syncAll(ItemIdentifier::workingSet(), domain.identifier);
  EXPECT_EQ(tree(), (std::set<std::string>{"design", "design/a.txt", "legal", "sales", "sales/c.txt"}));

  select(*account, kWorkspaceB, false);
  testHost->syncAll(ItemIdentifier::rootContainer(), domain.identifier);
  testHost->syncAll(ItemIdentifier::workingSet(), domain.identifier);
  EXPECT_EQ(tree(), (std::set<std::string>{"design", "design/a.txt", "sales", "sales/c.txt"}));
}

TEST_F(HostRoundTripTest, WorkspaceFoldersAreListedWhenFirstOpenedAndFollowTheirChanges) {
  std::string plans, first, second;
  {
    auto state = fake.state();
    plans = state->addFolder(kWorkspaceA, kRootA, "Plans").id;
    first = state->addFile(kWorkspaceA, plans, "1.txt", "1").id;
    second = state->addFile(kWorkspaceA, plans, "2.txt", "2").id;
    state->addFile(kWorkspaceA, plans, "3.txt", "3");
    state->addFile(kWorkspaceA, kRootA, "top.txt", "t");
  }
  host::DomainHost& domainHost = start();
  testHost->syncAll(ItemIdentifier::rootContainer(), domain.identifier);
  const auto names = [&](const ItemIdentifier& folder) {
    std::vector<std::string> listed;
    for (const host::ReplicaItem& child : domainHost.list(folder, {})) listed.push_back(child.localName);
    return listed;
  };
  const ItemIdentifier design = domainHost.replica().children(ItemIdentifier::rootContainer()).at(0).properties.identifier;
  const ItemIdentifier folder = identifierOf(kWorkspaceA, plans);
  EXPECT_EQ(names(design), (std::vector<std::string>{"Plans", "top.txt"}));
  EXPECT_EQ(names(folder), (std::vector<std::string>{"1.txt", "2.txt", "3.txt"}));
  for (const ItemIdentifier& listed : {design, folder}) {
    const auto anchor = domainHost.replica().container(listed).anchor;
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->front(), '{');  // the workspace enumerator's anchor, not the account's token
  }

  {
    auto state = fake.state();
    state->rename(kWorkspaceA, first, "one.txt");
    state->deletePermanently(kWorkspaceA, second);
    state->addFile(kWorkspaceA, plans, "4.txt", "4");
    state->addFile(kWorkspaceA, kRootA, "next.txt", "n");
  }
  domainHost.signal(folder);
  testHost->syncAll(folder, domain.identifier);
  EXPECT_EQ(names(folder), (std::vector<std::string>{"3.txt", "4.txt", "one.txt"}));
  EXPECT_FALSE(domainHost.replica().item(identifierOf(kWorkspaceA, second)));
  testHost->syncAll(design, domain.identifier);
  EXPECT_EQ(names(design), (std::vector<std::string>{"Plans", "next.txt", "top.txt"}));
}

// The removal tears the domain down while the extension's refresh is still
// on its way out: it must not run on (and join) the extension's own thread.
TEST_F(HostRoundTripTest, ALegacyDomainWhoseMembershipEndsIsRemovedFromTheRunningHost) {
  Mount legacy(kUserID, workspace(kWorkspaceA, kRootA), settings().server());
  legacy.save(settings());
  domain = legacy.domain(settings().mode());
  host::TestHost::Options options;
  options.factory = &makeExtension;
  testHost = std::make_unique<host::TestHost>(options);
  testHost->addDomain(domain.identifier, domain.displayName);
  ASSERT_FALSE(made.expired());

  fake.state()->removeMembership(kUserID, kWorkspaceA);
  wake->wake();
  ASSERT_TRUE(eventually([&] { return made.expired() && testHost->host().domains().empty(); }));
  EXPECT_FALSE(testHost->host().domainHost(domain.identifier));
  EXPECT_TRUE(std::filesystem::exists(legacy.readDirectory(settings()) / "revoked"));
}

}  // namespace
}  // namespace vantrel::testing
