/*
 * Exercises refreshing and retiring an installed account record. The first fixture runs against a
 * fake service with state of its own: a test changes that state, refreshes, and compares the
 * returned record, the file on disk and the number of catalog requests. The second answers from
 * handlers written in the test, so a test can act in the middle of a request or measure overlap.
 * In both, a record has to be installed before it can be refreshed, because refresh accepts only
 * the sign-in that the file holds.
 */
#include "sync/account/account_mount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "sync/account/fake_account_test_support.h"
#include "sync/account/session_test_support.h"
#include "sync/account/shared_files.h"
#include "sync/foundation/sync_error.h"
#include "testing/fake_service/fake_avatars.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Components::Schemas::WorkspaceCatalog;
using fake::FakeHost;

// What identifies one version of a file on disk.
struct FileVersion {
  // Changes when a new file takes the place of the old one, even if both hold the same bytes.
  ino_t inode = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::string contents;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

FileVersion versionOf(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  // Seconds and nanoseconds are folded into one number, so 2 s and 5 ns become 2000000005.
  return {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec, testing::readText(file)};
}

// ---- Against the fake service ------------------------------------------------

class CatalogRefreshTest : public testing::FakeAccountTest {
 protected:
  fs::path recordFile() const { return directory() / "account-mount.json"; }
  // Counts from the start of the test and includes the request made by installAccount(), so tests
  // compare totals or differences.
  std::size_t catalogRequests() const { return requestsTo(FakeHost::api, "GET", "/v1/me/workspaces"); }
  AccountMount refresh(const AccountMount& account) { return account.refresh(settings(), api(), {}); }
};

// Refreshes twice so that the second run, too, is shown to leave inode, time and contents alone.
TEST_F(CatalogRefreshTest, AnUnchangedCatalogWritesNothing) {
  signIn();
  const AccountMount account = installAccount();
  const FileVersion before = versionOf(recordFile());
  EXPECT_TRUE(refresh(account) == account);
  EXPECT_TRUE(refresh(account) == account);
  EXPECT_EQ(versionOf(recordFile()), before);
  EXPECT_EQ(catalogRequests(), 3u);  // one for the record, one per refresh
}

// The cases build on each other: the service keeps each change, while refresh always starts from
// the first record. That record's catalog grows more outdated with each round and is still
// accepted, since only its sign-in has to match the file.
TEST_F(CatalogRefreshTest, StoresEveryChangeOfTheCatalogInTheServicesOrder) {
  signIn();
  const struct {
    const char* what;
    std::function<void(fake::FakeState&)> change;
  } cases[] = {
      {"a workspace renamed", [](fake::FakeState& s) { s.workspace(testing::kWorkspaceA).name = "Design 2"; }},
      {"a role changed", [](fake::FakeState& s) { s.setMembership(testing::kUserID, testing::kWorkspaceB, fake::Role::editor); }},
      {"new artwork", [](fake::FakeState& s) { fake::setWorkspaceArtwork(s, testing::kWorkspaceB, "RIFF"); }},
      {"a workspace added", [](fake::FakeState& s) {
         s.addWorkspace("0c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "Ops");
         s.setMembership(testing::kUserID, "0c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", fake::Role::reader);
       }},
      {"a workspace left", [](fake::FakeState& s) { s.removeMembership(testing::kUserID, testing::kWorkspaceB); }},
      {"reordered", [](fake::FakeState& s) {
         // Workspace B left in the case before, so only A and Ops remain; leaving and rejoining A
         // is what changes their order.
         s.removeMembership(testing::kUserID, testing::kWorkspaceA);
         s.setMembership(testing::kUserID, testing::kWorkspaceA, fake::Role::editor);
       }},
  };
  const AccountMount account = installAccount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(*fake.state());
    // Asked from the service directly, so the comparison covers the order in which it lists the
    // workspaces.
    const WorkspaceCatalog expected = api().workspaceCatalog({});
    const AccountMount refreshed = refresh(account);
    EXPECT_TRUE(refreshed.catalog() == expected);
    // Proves that the change was visible at all, and that refresh returns a new record without
    // altering the one it was called on.
    EXPECT_FALSE(account.catalog() == expected);
    EXPECT_EQ(refreshed.sessionID(), account.sessionID());
    EXPECT_TRUE(refreshed.server() == account.server());
    const std::optional<AccountMount> stored = AccountMount::load(settings());
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == refreshed);
  }
  // Pins the key order and the upper-case session id. No legacy key stands between session and
  // catalog, because this record adopted nothing.
  EXPECT_TRUE(testing::readText(recordFile())
                  .starts_with(R"({"server":")" + fake.apiURL() + R"(","sessionID":")" + account.sessionID().upper() +
                               R"(","catalog":{"userId":")"))
      << "written as the record is installed";
}

// Covers both ways a record can be outdated: no file at all, and a file written by a later
// sign-in.
TEST_F(CatalogRefreshTest, RefusesARecordOfAnotherSignInBeforeAskingTheService) {
  signIn();
  const AccountMount stale = installAccount();
  fs::remove(recordFile());
  testing::expectSyncError([&] { refresh(stale); }, SyncError::signInRequired());
  // The same user signs in again, but the new record has another session id, so the old one no
  // longer matches.
  installAccount();
  const FileVersion before = versionOf(recordFile());
  testing::expectSyncError([&] { refresh(stale); }, SyncError::signInRequired());
  EXPECT_EQ(versionOf(recordFile()), before);
  EXPECT_EQ(catalogRequests(), 2u);  // the two installations only
}

TEST_F(CatalogRefreshTest, RefusesTheCatalogOfAnotherUser) {
  signIn();
  const AccountMount account = installAccount();
  const FileVersion before = versionOf(recordFile());
  const std::string other = "7e1f3c2a-9d4e-4f60-8a7b-1c2d3e4f5a6b";
  {
    // The state handle lives only in this block and is gone before refresh makes the service
    // answer.
    auto state = fake.state();
    state->addUser(other);
    // The record stays that of the first user while the tokens now belong to another, so the
    // catalog that comes back names the wrong user.
    session().install(Tokens{fake::issueWebToken(*state, other, 1h), "r", std::nullopt}, {});
  }
  testing::expectSyncError([&] { refresh(account); }, SyncError::signInRequired());
  EXPECT_EQ(versionOf(recordFile()), before);
}

TEST_F(CatalogRefreshTest, ThrowsTheServicesRefusalAndKeepsTheFile) {
  signIn();
  const AccountMount account = installAccount();
  // Added only after the installation, which requests the catalog itself and would otherwise meet
  // the fault.
  fake.state()->faults.add(fake::Fault::error("GET", "/v1/me/workspaces", fake::ErrorCode::forbidden));
  const auto error = testing::errorOf<SyncError>([&] { refresh(account); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->serviceCode(), fake::ErrorCode::forbidden);
  EXPECT_TRUE(AccountMount::load(settings()) == account);
}

// Shows the order inside refresh: take the refresh lock, send the request, then take the catalog
// lock. Each round holds one of the locks in a child process and checks how far refresh gets. The
// first round already stores the new name, so the second shows that a refresh with nothing new to
// store waits for the catalog lock as well.
TEST_F(CatalogRefreshTest, AsksTheServiceUnderTheRefreshLockAndWritesUnderTheCatalogLock) {
  signIn();
  const AccountMount account = installAccount();
  fake.state()->workspace(testing::kWorkspaceA).name = "Design 2";

  for (const std::string_view held : {kCatalogRefreshLockFile, kCatalogLockFile}) {
    SCOPED_TRACE(held);
    const std::size_t requestsBefore = catalogRequests();
    // Optional so that reset() can release the lock while the refresher is still waiting for it.
    std::optional<testing::ChildLockHolder> holder(std::in_place, directory() / held);
    std::atomic<bool> done = false;
    std::jthread refresher([&] {
      refresh(account);
      done = true;
    });
    if (held == kCatalogLockFile) {
      // The request goes out while the catalog lock is held elsewhere...
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      // Polling ends as soon as the request arrives; the deadline turns a request that never comes
      // into a failed expectation instead of a hang.
      while (catalogRequests() == requestsBefore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(catalogRequests(), requestsBefore + 1);
    } else {
      // ...but not while another refresh holds the refresh lock.
      std::this_thread::sleep_for(300ms);
      // Absence can only be shown by waiting, hence the fixed pause before this check.
      EXPECT_EQ(catalogRequests(), requestsBefore);
    }
    EXPECT_FALSE(done) << "finished while " << held << " was held elsewhere";
    holder.reset();
    refresher.join();
    EXPECT_TRUE(done);
    // Waiting for either lock does not lead to a second fetch.
    EXPECT_EQ(catalogRequests(), requestsBefore + 1);
  }
  EXPECT_EQ(AccountMount::load(settings())->catalog().workspaces[0].workspace.name, "Design 2");
}

// An outdated record must not remove the file of a later sign-in, and a missing file is an error
// rather than a silent success.
TEST_F(CatalogRefreshTest, RetiresOnlyTheCurrentSignIn) {
  signIn();
  const AccountMount stale = installAccount();
  fs::remove(recordFile());
  testing::expectSyncError([&] { stale.retire(settings(), {}); }, SyncError::signInRequired());
  const AccountMount current = installAccount();
  testing::expectSyncError([&] { stale.retire(settings(), {}); }, SyncError::signInRequired());
  EXPECT_TRUE(fs::exists(recordFile()));

  // Created here so that there is a folder for retire to leave behind.
  fs::create_directories(current.directory(settings()));
  current.retire(settings(), {});
  EXPECT_FALSE(fs::exists(recordFile()));
  EXPECT_TRUE(fs::exists(current.directory(settings()))) << "the account folder stays";
  EXPECT_TRUE(session().keychain().read({})) << "the tokens stay";
  testing::expectSyncError([&] { current.retire(settings(), {}); }, SyncError::signInRequired());
  testing::expectSyncError([&] { refresh(current); }, SyncError::signInRequired());
}

// ---- Against scripted answers ------------------------------------------------

class ScriptedCatalogRefreshTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // Built from the sample catalog without any request, so the server's request list holds only
    // what the refreshes send.
    account.emplace(settings(), testing::sampleCatalog(), std::nullopt);
    account->install(settings(), {});
  }
  SyncAPI api() const {
    return SyncAPI(settings().server(), [](const std::optional<std::string>&, std::stop_token) { return "token"; },
                   std::make_shared<http::CurlTransport>(net.services.apiSession));
  }
  static loopback::ScriptedReply catalogReply(const WorkspaceCatalog& catalog) {
    return loopback::ScriptedReply::json(200, json::encodeText(catalog));
  }

  testing::NetworkFixture net;
  std::optional<AccountMount> account;
};

// The handler retires the account while refresh waits for its answer. Refresh therefore has to
// check the file again after the reply; writing without that check would bring the removed record
// back.
TEST_F(ScriptedCatalogRefreshTest, ARetirementDuringTheRequestIsNotUndone) {
  WorkspaceCatalog changed = testing::sampleCatalog();
  // The answer must differ from the stored catalog, otherwise refresh would have nothing to write
  // and the test would prove little.
  changed.workspaces.pop_back();
  net.server.addHandler([&](const loopback::RecordedRequest&) -> std::optional<loopback::ScriptedReply> {
    account->retire(settings(), {});
    return catalogReply(changed);
  });
  testing::expectSyncError([&] { account->refresh(settings(), api(), {}); }, SyncError::signInRequired());
  EXPECT_FALSE(fs::exists(directory() / "account-mount.json"));
  ASSERT_EQ(net.server.requests().size(), 1u);
  EXPECT_EQ(net.server.requests()[0].header("Vantrel-Catalog-View"), "provider");
}

TEST_F(ScriptedCatalogRefreshTest, RefreshesRunOneAtATime) {
  WorkspaceCatalog changed = testing::sampleCatalog();
  changed.workspaces[0].generation = "g2";
  std::atomic<int> inFlight = 0;
  std::atomic<int> mostInFlight = 0;
  net.server.addHandler([&](const loopback::RecordedRequest&) -> std::optional<loopback::ScriptedReply> {
    const int now = ++inFlight;
    mostInFlight = std::max(mostInFlight.load(), now);
    // Keeps each request open long enough for a second one to overlap; the counter would then
    // reach 2.
    std::this_thread::sleep_for(200ms);
    --inFlight;
    return catalogReply(changed);
  });
  std::vector<AccountMount> results;
  std::mutex resultsMutex;
  {
    // Leaving this block joins the threads, so the results can be read below without the mutex.
    std::vector<std::jthread> refreshers;
    for (int i = 0; i < 3; ++i) {
      refreshers.emplace_back([&] {
        AccountMount refreshed = account->refresh(settings(), api(), {});
        // Taken only after refresh has returned, so that this mutex is not what keeps the
        // refreshes apart.
        const std::lock_guard lock(resultsMutex);
        results.push_back(std::move(refreshed));
      });
    }
  }
  EXPECT_EQ(mostInFlight.load(), 1);
  EXPECT_EQ(net.server.requests().size(), 3u) << "each refresh fetches on its own";
  ASSERT_EQ(results.size(), 3u);
  for (const AccountMount& result : results) EXPECT_TRUE(result.catalog() == changed);
}

}  // namespace
}  // namespace vantrel
