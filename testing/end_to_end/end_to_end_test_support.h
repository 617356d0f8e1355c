// Fixtures of the end-to-end flows: one signed-in account in one app-group
// container, one fake service, and two programs that share both, as the
// application and the File Provider extension do.
//
// This test process is one program. The other is a fresh run of the same
// test binary that runs one flow of its own (a DISABLED_ test of the suite
// EndToEndOtherProgram, see EndToEndTest::otherProgram and runOtherProgram),
// its job in the environment: the container, how to reach the fake, the
// tokens this program signed in with and the flow's own values. It builds
// everything it talks through afresh (keychain, API, sign-in and storage
// sessions, open indexes) and loads the account record and the workspace
// index from the shared container, as a second program would. It has no fake
// service of its own and reports through its exit code and standard error.
#pragma once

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

#include "platform/base/child_program_test_support.h"
#include "platform/base/error.h"
#include "platform/keychain/memory_keychain.h"
#include "sync/account/account_mount.h"
#include "sync/account/account_services.h"
#include "sync/account/fake_account_test_support.h"
#include "sync/account/session.h"
#include "sync/account/tokens.h"
#include "sync/client/retry.h"
#include "sync/foundation/settings_test_support.h"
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

// One program over the shared container: its configuration, the services it
// reaches the fake through (its own keychain among them) and its own open
// workspace indexes, as the application and the extension each hold them.
struct Program {
  Settings settings;
  AccountServices services;
  std::unique_ptr<WorkspaceIndexes> indexes = std::make_unique<WorkspaceIndexes>();

  // A client of the fake's API whose tokens come from this program's session.
  SyncAPI api() const { return sessionAPI(settings, services); }

  // The account record as stored now; every program loads it afresh.
  AccountMount storedAccount() const {
    std::optional<AccountMount> account = AccountMount::load(settings);
    if (!account) throw std::runtime_error("no account record is stored");
    return *account;
  }

  // The engine of a workspace as the extension builds it: the workspace's
  // Mount and catalog generation from `account`, over this program's client
  // and this program's open index of the workspace.
  WorkspaceSync engineFor(const AccountMount& account, const CatalogEntry& entry) const {
    const Mount mount = account.workspaceMount(entry.workspace);
    return WorkspaceSync(settings, mount, api(), entry.generation, indexes->open(settings, mount));
  }
  WorkspaceSync engineFor(const std::string& workspaceID) const {
    const AccountMount account = storedAccount();
    return engineFor(account, entryOf(account, workspaceID));
  }
};

// Routes the process-wide storage transport to the fake at `port`, trusting
// `authority`.
inline void useFakeStorage(const fs::path& authority, int port) {
  StorageTransport::setShared(std::make_shared<const StorageTransport>(StorageTransport::Options{
      .extraCertificateAuthorities = authority,
      .loopbackRoutes = {{std::string(fake::hostName(fake::FakeHost::storage)), port}}}));
}

// The suite of the other program's flows: flow F is its test DISABLED_F.
inline constexpr const char* kOtherProgramSuite = "EndToEndOtherProgram";

// In the other program (a DISABLED_ test of EndToEndOtherProgram): builds the
// program its job describes, signed in with the tokens of the job, and runs
// `flow` over it. A flow that throws fails the test (exit code 1) with its
// message on standard error; standard output is not kept.
inline void runOtherProgram(const std::function<void(const Program&, const ChildJob&)>& flow) {
  const ChildJob job = childJob();
  try {
    const fs::path authority = job.at("authority");
    const int port = std::stoi(job.at("port"));
    const Program program{stagingSettings(job.at("root"), job.at("apiURL")),
                          AccountServices::make(std::make_shared<keychain::MemoryKeychain>(),
                                                fakeSession(authority, port)->options(), job.at("signInURL"))};
    Session(program.settings, program.services).install(decodeTokens(job.at("tokens")), {});
    useFakeStorage(authority, port);
    flow(program, job);
  } catch (...) {
    const std::string failure = describeError(std::current_exception()).description;
    std::fprintf(stderr, "the other program failed: %s\n", failure.c_str());
    ADD_FAILURE() << failure;
  }
  StorageTransport::setShared(nullptr);
}

class EndToEndTest : public FakeAccountTest {
 protected:
  void SetUp() override {
    FakeAccountTest::SetUp();
    signIn();
    installAccount();
    program_.emplace(Program{settings(), services});
    useFakeStorage(fake.certificateAuthorityFile(), fake.port());
  }
  void TearDown() override {
    StorageTransport::setShared(nullptr);
    FakeAccountTest::TearDown();
  }

  fs::path recordFile() const { return directory() / "account-mount.json"; }

  // This program.
  const Program& program() const { return *program_; }
  AccountMount storedAccount() const { return program().storedAccount(); }
  WorkspaceSync engineFor(const AccountMount& account, const CatalogEntry& entry) const {
    return program().engineFor(account, entry);
  }
  WorkspaceSync engineFor(const std::string& workspaceID) const { return program().engineFor(workspaceID); }

  // Starts the other program running `flow` (the test
  // EndToEndOtherProgram.DISABLED_<flow> of this binary, which must exist)
  // with `values` of its own in its job besides what reaches this fixture's
  // world. It ends with 0 when the flow passed (see runOtherProgram) and is
  // killed by exitCodeOf after a minute, so a flow gone wrong cannot hang.
  pid_t otherProgram(const std::string& flow, ChildJob values = {}) const {
    const std::string test = "DISABLED_" + flow;
    if (!testExists(kOtherProgramSuite, test)) throw std::logic_error("no test runs the other program's flow " + flow);
    values.insert({{"root", root_.string()},
                   {"port", std::to_string(fake.port())},
                   {"authority", fake.certificateAuthorityFile().string()},
                   {"apiURL", fake.apiURL()},
                   {"signInURL", fake.baseURL(fake::FakeHost::signIn)},
                   {"tokens", encodeTokens(session().tokens(std::nullopt, {}, false, {}))}});
    return startChildTest(std::string(kOtherProgramSuite) + "." + test, values);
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
  // Whether this binary has the test `suite`.`name` (disabled ones included).
  static bool testExists(const std::string& suite, const std::string& name) {
    const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < tests.total_test_suite_count(); ++i) {
      const ::testing::TestSuite& candidate = *tests.GetTestSuite(i);
      if (candidate.name() != suite) continue;
      for (int j = 0; j < candidate.total_test_count(); ++j) {
        if (candidate.GetTestInfo(j)->name() == name) return true;
      }
    }
    return false;
  }

  std::optional<Program> program_;
};

}  // namespace vantrel::testing
