/*
 * Tests when Mount::updateMembership rewrites the stored legacy record, when it refuses, and when
 * it leaves the disk alone. The fixture saves a record before each test and keeps the same value
 * as `stored`, the copy a caller would hold. The tests then vary the new workspace or the files on
 * disk and look at the record afterwards.
 */
#include "sync/account/mount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "sync/account/account_mount.h"
#include "sync/account/account_test_support.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Components::Schemas::Workspace;
using Role = Workspace::rolePayload;

class MountMembershipTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    stored.save(settings());
  }
  fs::path mountFile() const { return directory() / "mount.json"; }
  Workspace renamed() const {
    Workspace workspace = stored.workspace;
    workspace.name = "Design (archived)";
    return workspace;
  }

  const Mount stored{testing::kUserID, testing::workspace(testing::kWorkspaceA, testing::kRootA),
                     *Url::parse(testing::kServer)};
};

TEST_F(MountMembershipTest, AnUnchangedWorkspaceTouchesNothing) {
  // With the record gone, a call that got past the equality check would throw expiredAnchor, so a
  // plain false shows that it returned before reading.
  fs::remove(mountFile());
  EXPECT_FALSE(stored.updateMembership(stored.workspace, settings(), {}));
  EXPECT_FALSE(fs::exists(directory() / "catalog.lock"));
  EXPECT_FALSE(fs::exists(mountFile()));
}

TEST_F(MountMembershipTest, RewritesANewNameOrRole) {
  EXPECT_TRUE(stored.updateMembership(renamed(), settings(), {}));
  EXPECT_EQ(Mount::load(settings())->workspace, renamed());

  // The second update must start from the reloaded record: `stored` still has the old name and
  // would be refused as stale.
  const Mount current = *Mount::load(settings());
  Workspace reader = current.workspace;
  reader.role = Role::reader;
  EXPECT_TRUE(current.updateMembership(reader, settings(), {}));
  const Mount reloaded = *Mount::load(settings());
  EXPECT_EQ(reloaded.workspace, reader);
  EXPECT_EQ(reloaded.accountID, stored.accountID);
  EXPECT_TRUE(reloaded.server == stored.server);
}

TEST_F(MountMembershipTest, RefusesWhatNoLongerNamesTheStoredLocation) {
  // Each case breaks one condition. The first two do it through the new workspace, the other four
  // through `arrange`, which changes the files after the reset in the loop.
  const struct {
    const char* what;
    std::function<Workspace()> workspace;
    std::function<void()> arrange;
  } cases[] = {
      {"a new root id", [&] { Workspace w = renamed(); w.rootId = testing::kRootB; return w; }, [] {}},
      {"a new workspace id", [&] { Workspace w = renamed(); w.id = testing::kWorkspaceB; return w; }, [] {}},
      {"a sign-out pending", [&] { return renamed(); },
       [&] { testing::writeText(directory() / "sign-out-pending", ""); }},
      {"an account record stored", [&] { return renamed(); },
       [&] { AccountMount(settings(), testing::sampleCatalog(), std::nullopt).install(settings(), {}); }},
      {"another record stored",
       [&] { return renamed(); },
       [&] { Mount(stored.accountID, testing::workspace(testing::kWorkspaceA, testing::kRootA, "Other"), stored.server)
                 .save(settings()); }},
      {"no record stored", [&] { return renamed(); }, [&] { fs::remove(mountFile()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what earlier cases left behind. Every refusal is the same error, so a leftover
    // sign-out mark would let later cases pass for the wrong reason.
    fs::remove(directory() / "sign-out-pending");
    fs::remove(directory() / "account-mount.json");
    stored.save(settings());
    c.arrange();
    // The last case has no record, so existence is noted apart from the text; a refused call must
    // not create the file either.
    const bool existed = fs::exists(mountFile());
    const std::string arranged = existed ? testing::readText(mountFile()) : "";
    testing::expectSyncError([&] { stored.updateMembership(c.workspace(), settings(), {}); },
                             SyncError::expiredAnchor());
    EXPECT_EQ(fs::exists(mountFile()), existed);
    if (existed) {
      EXPECT_EQ(testing::readText(mountFile()), arranged);
    }
  }
}

TEST_F(MountMembershipTest, ADamagedRecordIsItsDecodingError) {
  testing::writeText(mountFile(), "{");
  // The new name gets the call past its early return, so it reaches the load that fails.
  EXPECT_THROW(stored.updateMembership(renamed(), settings(), {}), DecodingError);
  EXPECT_EQ(testing::readText(mountFile()), "{");
}

TEST_F(MountMembershipTest, WaitsForTheCatalogLock) {
  testing::ChildLockHolder holder(directory() / "catalog.lock");
  // Atomic because the updater thread writes it while this thread reads it.
  std::atomic<bool> done = false;
  std::jthread updater([&] {
    stored.updateMembership(renamed(), settings(), {});
    done = true;
  });
  // Gives the updater time to reach the lock, which `holder` keeps until release().
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  // load takes no catalog lock, so the old record can be read while the lock is held.
  EXPECT_EQ(Mount::load(settings())->workspace, stored.workspace);
  holder.release();
  // Joining here makes sure the rewrite is done before the last load; the jthread's destructor
  // would join only at the end of the test.
  updater.join();
  EXPECT_EQ(Mount::load(settings())->workspace, renamed());
}

}  // namespace
}  // namespace vantrel
