// Fixtures of the end-to-end flows: one signed-in account in one app-group
// container, one fake service, and two programs that share both, as the
// application and the File Provider extension do.
//
// This test process is one program. The other is a forked child that builds
// everything it talks through afresh (API, sign-in and storage sessions) and
// loads the account record and the workspace index from the shared container,
// as a second program would. A child reports through its exit code (see
// otherProgram); it never touches the fake's state in memory, whose mutex a
// thread of this process may have held when it was forked.
#pragma once

#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sync/account/account_mount.h"
#include "sync/account/fake_account_test_support.h"
#include "sync/client/retry.h"
#include "sync/engine/engine_test_support.h"
#include "sync/engine/storage_transport.h"
#include "sync/engine/workspace_indexes.h"
#include "sync/engine/workspace_sync.h"

namespace vantrel::testing {

using Components::Schemas::CatalogEntry;

// A third workspace, which the fake's user joins during a flow.
inline constexpr const char* kWorkspaceC = "0c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline constexpr const char* kRootC = "1c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// A failed expectation of the other program: it ends the child with a
// message on its standard error and a failing exit code.
struct OtherProgramFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void require(bool condition, const std::string& what) {
  if (!condition) throw OtherProgramFailure(what);
}

inline std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return "[" + text + "]";
}

// `actual` must equal `expected`; the message names both.
inline void requireNames(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                         const std::string& what) {
  require(actual == expected, what + ": " + joined(actual) + ", expected " + joined(expected));
}

// Every item of `scope` as Finder lists it: a first page of one item (which
// synchronises first), then the pages continued from its position.
inline std::vector<Item> finderListing(const WorkspaceSync& sync, const Scope& scope) {
  LocalPage page = sync.finderPage(scope, std::nullopt, std::nullopt, 1, {});
  std::vector<Item> items = page.items;
  while (page.next) {
    page = sync.finderPage(scope, std::nullopt, page.next, 1, {});
    items.insert(items.end(), page.items.begin(), page.items.end());
  }
  return items;
}

// The names of `items`, sorted.
inline std::vector<std::string> namesOf(const std::vector<Item>& items) {
  std::vector<std::string> names;
  for (const Item& item : items) names.push_back(item.name);
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> finderNames(const WorkspaceSync& sync, const Scope& scope) {
  return namesOf(finderListing(sync, scope));
}

// The item named `name` among `items`; throws when there is none.
inline Item itemNamed(const std::vector<Item>& items, const std::string& name) {
  const auto found = std::find_if(items.begin(), items.end(), [&](const Item& item) { return item.name == name; });
  require(found != items.end(), "no item named " + name + " among " + joined(namesOf(items)));
  return *found;
}

// Empty when `action` fails with an offline error (isOfflineError); else
// what happened instead.
inline std::string unlessOffline(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    return isOfflineError(error) ? std::string() : describeError(error).description;
  }
  return "no error was thrown";
}

inline std::vector<std::string> workspaceIDs(const AccountMount& account) {
  std::vector<std::string> ids;
  for (const CatalogEntry& entry : account.catalog().workspaces) ids.push_back(entry.workspace.id);
  return ids;
}

inline CatalogEntry entryOf(const AccountMount& account, const std::string& workspaceID) {
  for (const CatalogEntry& entry : account.catalog().workspaces) {
    if (entry.workspace.id == workspaceID) return entry;
  }
  throw std::runtime_error("the account record does not list workspace " + workspaceID);
}

class EndToEndTest : public FakeAccountTest {
 protected:
  void SetUp() override {
    FakeAccountTest::SetUp();
    signIn();
    installAccount();
    useFakeStorage();
  }
  void TearDown() override {
    StorageTransport::setShared(nullptr);
    FakeAccountTest::TearDown();
  }

  fs::path recordFile() const { return directory() / "account-mount.json"; }

  // This program's open workspace indexes, as the extension keeps them.
  std::unique_ptr<WorkspaceIndexes> indexes = std::make_unique<WorkspaceIndexes>();

  // The account record as stored now; every program loads it afresh.
  AccountMount storedAccount() const {
    std::optional<AccountMount> account = AccountMount::load(settings());
    if (!account) throw std::runtime_error("no account record is stored");
    return *account;
  }

  // The engine of a workspace as the extension builds it: the workspace's
  // Mount and catalog generation from `account`, over this program's client
  // and this program's open index of the workspace.
  WorkspaceSync engineFor(const AccountMount& account, const CatalogEntry& entry) const {
    const Mount mount = account.workspaceMount(entry.workspace);
    return WorkspaceSync(settings(), mount, api(), entry.generation, indexes->open(settings(), mount));
  }
  WorkspaceSync engineFor(const std::string& workspaceID) const {
    const AccountMount account = storedAccount();
    return engineFor(account, entryOf(account, workspaceID));
  }

  // Runs `body` as the other program in a forked child, which exits with 0
  // when `body` returns and 1 when it throws (its message on standard error).
  // The child is killed after a minute, so a flow gone wrong cannot hang.
  pid_t otherProgram(const std::function<void()>& body) {
    return forkChild([this, &body] {
      ::alarm(60);
      becomeOtherProgram();
      try {
        body();
        return 0;
      } catch (const std::exception& error) {
        std::fprintf(stderr, "the other program failed: %s\n", error.what());
        return 1;
      }
    });
  }

  // A folder or a file of workspace A, made by another user.
  Item addFolder(const std::string& parent, const std::string& name) {
    return fake.state()->addFolder(kWorkspaceA, parent, name);
  }
  Item addFile(const std::string& parent, const std::string& name, const std::string& bytes) {
    return fake.state()->addFile(kWorkspaceA, parent, name, bytes);
  }

  // Makes every request to the API fail as `kind` does (an errorStatus fault
  // answers 503 temporary_failure): the service is out of reach.
  void goOffline(fake::FaultKind kind) {
    fake::Fault fault = fake::Fault::of(kind, "", "/v1/.*");
    fault.host = fake::FakeHost::api;
    fault.times = std::nullopt;
    fake.state()->faults.add(std::move(fault));
  }
  void goOnline() { fake.state()->faults.clear(); }

  // The bytes the service keeps for the current contents of file `id`.
  std::string storedContents(const std::string& workspaceID, const std::string& id) {
    const fake::LockedState state = fake.state();
    const Item& item = state->item(workspaceID, id);
    return state->workspace(workspaceID).contents.at(item.contentVersionId.value()).bytes;
  }

 private:
  // The process-wide storage transport, trusting the fake and routed to it.
  void useFakeStorage() const {
    StorageTransport::setShared(std::make_shared<const StorageTransport>(StorageTransport::Options{
        .extraCertificateAuthorities = fake.certificateAuthorityFile(),
        .loopbackRoutes = {{std::string(fake::hostName(fake::FakeHost::storage)), fake.port()}}}));
  }

  // In the child: sessions of its own. The parent's sessions are kept alive
  // and never cleaned up here, since that would shut down TLS connections
  // that the parent still uses.
  void becomeOtherProgram() {
    new AccountServices(services);
    new std::shared_ptr<const StorageTransport>(StorageTransport::shared());
    // The parent's SQLite connections stay untouched (never closed) here.
    indexes.release();
    indexes = std::make_unique<WorkspaceIndexes>();
    services = AccountServices::make(keychain, fakeNetwork(fake), fake.baseURL(fake::FakeHost::signIn));
    useFakeStorage();
  }
};

}  // namespace vantrel::testing
