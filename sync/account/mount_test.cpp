/*
 * Checks what a mount record does on disk and in memory: the folder derived from it, the round
 * trip through "mount.json", its deletion under the catalog lock, the legacy domain it yields and
 * the comparison of locations. The cases that touch files run in MountTest, where directory()
 * holds the record, the "Workspaces" tree and "catalog.lock". Their mounts mostly come from
 * mountWith(), so a case varies just the part it is about. Deriving the folder is strict about ids
 * and server, while loading is strict about the shape of the record and accepts another server.
 */
#include "sync/account/mount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sync/account/account_test_support.h"
#include "sync/foundation/decoding_error.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

using testing::kRootA;
using testing::kServer;
using testing::upper;
using testing::kUserID;
using testing::kWorkspaceA;
using testing::workspace;

constexpr const char* kMismatch = "The mounted workspace does not match this build's API.";
// Compared with the file as plain text, so key order and the lack of spaces count. The slashes of
// the server stay unescaped here, unlike in the text the folder digest is taken over.
constexpr const char* kMountJSON =
    R"({"accountID":"5b1f3c2a-9d4e-4f60-8a7b-1c2d3e4f5a6b","workspace":{"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",)"
    R"("name":"Design","rootId":"1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","role":"editor"},)"
    R"("server":"https://api.vantrel.test/v1"})";

// The parsed server is dereferenced unchecked, so `server` must be a text Url::parse accepts.
// Malformed ids pass through, which lets a case build a mount that readDirectory() later refuses.
Mount mountWith(std::string accountID, std::string workspaceID, std::string rootID, const char* server = kServer) {
  return Mount(std::move(accountID), workspace(std::move(workspaceID), std::move(rootID)), *Url::parse(server));
}

Mount sampleMount() { return mountWith(kUserID, kWorkspaceA, kRootA); }

class MountTest : public testing::AccountTest {
 protected:
  fs::path recordFile() const { return directory() / "mount.json"; }
};

TEST_F(MountTest, WorkspaceFolderLayout) {
  // The digest is taken over the JSON array of the server text, "/" escaped.
  const std::string serverDigest = testing::sha256Hex(R"(["https:\/\/api.vantrel.test\/v1"])");
  // The root id is no part of the path, though readDirectory() checks it as well.
  const fs::path expected = directory() / "Workspaces" / serverDigest / kUserID / kWorkspaceA;

  const fs::path folder = sampleMount().readDirectory(settings());
  EXPECT_EQ(folder, expected);
  struct stat status {};
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The mask drops the file type bits and leaves the permissions: 0700, access for the owner
  // alone.
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // Upper-case ids name the same folder; asking again is no error.
  EXPECT_EQ(mountWith(upper(kUserID), upper(kWorkspaceA), upper(kRootA)).readDirectory(settings()), expected);
  EXPECT_EQ(sampleMount().readDirectory(settings()), expected);
}

// Each row spoils one part and keeps the others valid, so the refusal can be put down to that
// part.
TEST_F(MountTest, WorkspaceFolderRefusesRecordsOfAnotherShape) {
  const struct {
    const char* what;
    Mount mount;
  } rows[] = {
      {"account id not a UUID", mountWith("user-1", kWorkspaceA, kRootA)},
      {"workspace id not a UUID", mountWith(kUserID, "ws-1", kRootA)},
      {"root id not a UUID, though not in the path", mountWith(kUserID, kWorkspaceA, "root")},
      {"server with a trailing slash", mountWith(kUserID, kWorkspaceA, kRootA, "https://api.vantrel.test/v1/")},
      {"braced UUID", mountWith(std::string("{") + kUserID + "}", kWorkspaceA, kRootA)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing::expectSyncError([&] { row.mount.readDirectory(settings()); }, SyncError::configuration(kMismatch));
  }
  // Looked at after all rows: had a refused mount created a folder before its check failed, the
  // tree would exist by now.
  EXPECT_FALSE(fs::exists(directory() / "Workspaces"));
}

TEST_F(MountTest, SaveWritesCompactRecordAndLoadReadsItBack) {
  // Before the first save a missing file is an empty result, not an error.
  EXPECT_EQ(Mount::load(settings()), std::nullopt);
  sampleMount().save(settings());
  EXPECT_EQ(testing::readText(recordFile()), kMountJSON);
  EXPECT_EQ(Mount::load(settings()), sampleMount());
}

// A record of another server loads unchanged. The mismatch shows only when the folder is asked
// for, as the trailing slash row of the refusal test does.
TEST_F(MountTest, LoadDoesNotCompareTheServer) {
  const Mount other = mountWith(kUserID, kWorkspaceA, kRootA, "https://other.vantrel.test/v1");
  other.save(settings());
  EXPECT_EQ(Mount::load(settings()), other);
}

TEST_F(MountTest, LoadRefusesDamagedRecords) {
  // Missing keys are told apart from bad values by the error kind. An unknown key is refused, not
  // skipped, so a field added to the record makes a reader this strict reject the file.
  testing::expectDamagedFiles(
      recordFile(),
      {
          {"not JSON", "{", DecodingError::Kind::dataCorrupted},
          {"no server", R"({"accountID":"a","workspace":{"id":"w","name":"n","rootId":"r","role":"reader"}})",
           DecodingError::Kind::keyNotFound},
          {"server not a URL",
           R"({"accountID":"a","workspace":{"id":"w","name":"n","rootId":"r","role":"reader"},"server":"a b"})",
           DecodingError::Kind::dataCorrupted},
          {"unknown role",
           R"({"accountID":"a","workspace":{"id":"w","name":"n","rootId":"r","role":"owner"},"server":"https://h/v1"})",
           DecodingError::Kind::dataCorrupted},
          {"extra key",
           R"({"accountID":"a","workspace":{"id":"w","name":"n","rootId":"r","role":"reader"},"server":"https://h/v1","x":1})",
           DecodingError::Kind::dataCorrupted},
      },
      [&] { Mount::load(settings()); });
}

TEST_F(MountTest, ForgetRemovesOnlyReadableRecords) {
  Mount::forget(settings(), {});  // nothing stored: nothing to do
  EXPECT_FALSE(fs::exists(recordFile()));

  sampleMount().save(settings());
  Mount::forget(settings(), {});
  EXPECT_FALSE(fs::exists(recordFile()));

  // Forgetting decodes the record before it deletes anything, so a file it cannot read stays with
  // its content untouched.
  testing::writeText(recordFile(), "not a record");
  testing::errorOf<DecodingError>([&] { Mount::forget(settings(), {}); });
  EXPECT_EQ(testing::readText(recordFile()), "not a record");
}

TEST_F(MountTest, ForgetWaitsForTheCatalogLock) {
  sampleMount().save(settings());
  testing::ChildLockHolder holder(directory() / "catalog.lock");
  // Atomic because the forgetting thread writes it while the test thread reads it.
  std::atomic<bool> done = false;
  std::thread forgetting([&] {
    Mount::forget(settings(), {});
    done = true;
  });
  // Time in which a forget that ignored the lock would finish and set `done`. The lock is held
  // throughout, so a slow machine cannot make a correct forget fail here.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  EXPECT_TRUE(fs::exists(recordFile()));
  // Must come before the join, which would otherwise wait for a thread that itself waits for this
  // lock.
  holder.release();
  forgetting.join();
  EXPECT_FALSE(fs::exists(recordFile()));
}

TEST_F(MountTest, LegacyDomainKeepsTheStoredWorkspaceID) {
  // The id is neither a UUID nor lower case. readDirectory() would refuse it, but domain() takes
  // it over letter by letter.
  const Mount mount(kUserID, workspace("AbCd-Workspace", kRootA, "Clients"), *Url::parse(kServer));
  const fp::Domain domain = mount.domain(Settings::Mode::staging);
  EXPECT_EQ(domain.identifier, "tolvo-v1-staging-AbCd-Workspace");
  EXPECT_EQ(domain.displayName, "Clients");
}

TEST(MountLocation, ComparesOnlyAccountServerWorkspaceAndRoot) {
  const Mount base = sampleMount();
  Mount renamed = base;
  renamed.workspace.name = "Renamed";
  renamed.workspace.role = Components::Schemas::Workspace::rolePayload::reader;
  Mount newRoot = base;
  newRoot.workspace.rootId = testing::kRootB;
  Mount newWorkspace = base;
  newWorkspace.workspace.id = testing::kWorkspaceB;

  // Name and role may change without moving the mount, so the location matches although the mounts
  // are unequal.
  EXPECT_TRUE(base.matchesLocation(renamed));
  EXPECT_FALSE(base == renamed);
  EXPECT_FALSE(base.matchesLocation(newRoot));
  EXPECT_FALSE(base.matchesLocation(newWorkspace));
  EXPECT_FALSE(base.matchesLocation(mountWith(kUserID, kWorkspaceA, kRootA, "https://api.vantrel.test/v1/")));
  // Ids are compared here exactly as written, whereas the folder is the same for upper and lower
  // case.
  EXPECT_FALSE(base.matchesLocation(mountWith(upper(kUserID), kWorkspaceA, kRootA)));
  EXPECT_FALSE(base.matchesLocation(std::nullopt));
}

}  // namespace
}  // namespace vantrel
