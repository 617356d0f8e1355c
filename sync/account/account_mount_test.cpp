/*
 * Checks the account record from construction to storage: which catalogs and adopted mounts it
 * accepts, which domain identifier it yields, and how it is installed, loaded and compared. Most
 * tests build a record with fresh(), install it into the test's directory and read the file back,
 * either as text or through load. Each constructed record gets its own session id, and that id
 * decides whether a later install or reload counts as the same sign-in.
 */
#include "sync/account/account_mount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "sync/account/account_test_support.h"
#include "sync/foundation/decoding_error.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Components::Schemas::WorkspaceCatalog;
using testing::kRootA;
using testing::kServer;
using testing::kUserID;
using testing::kWorkspaceA;
using testing::sampleCatalog;

// The refusal tests compare the complete message, so a change of wording has to be made here too.
constexpr const char* kOtherAccount = "The mounted location belongs to another account or environment.";
constexpr const char* kUnowned =
    "An existing mounted location has no matching account record. Its registration and queued files have been "
    "preserved for recovery.";
// The identifier an adopted mount keeps: a fixed prefix, the mode and the id of workspace A. It is
// spelled out instead of computed, so a change of the format shows up as a failure.
constexpr const char* kLegacyA = "tolvo-v1-staging-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// The catalog of sampleCatalog() as the record stores it.
constexpr const char* kCatalogJSON =
    R"({"userId":"5b1f3c2a-9d4e-4f60-8a7b-1c2d3e4f5a6b","workspaces":[)"
    R"({"workspace":{"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","name":"Design",)"
    R"("rootId":"1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","role":"editor"},"slug":"design","generation":"g1"},)"
    R"({"workspace":{"id":"0b1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","name":"Legal",)"
    R"("rootId":"1b1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","role":"editor"},"slug":"design","generation":"g1"}]})";

// The server text must parse as a URL, because the result is dereferenced without a check.
Mount legacyMount(std::string accountID = kUserID, const char* server = kServer) {
  return Mount(std::move(accountID), testing::workspace(kWorkspaceA, kRootA), *Url::parse(server));
}

// Differs from the sample catalog only in the user id, so a refusal can be put down to that id.
WorkspaceCatalog catalogOf(std::string userID) {
  WorkspaceCatalog catalog = sampleCatalog();
  catalog.userId = std::move(userID);
  return catalog;
}

class AccountMountTest : public testing::AccountTest {
 protected:
  fs::path recordFile() const { return directory() / "account-mount.json"; }
  // Each call yields a new session id. A second fresh() therefore stands for another sign-in of
  // the same account.
  AccountMount fresh(const std::optional<Mount>& adopting = std::nullopt) const {
    return AccountMount(settings(), sampleCatalog(), adopting);
  }
};

// Adoption compares account id and server exactly: a difference in case or one trailing slash is
// enough to refuse. The refusals share one message, whether the user id is malformed or the mount
// belongs elsewhere.
TEST_F(AccountMountTest, InitChecksTheAccountAndTheAdoptedLocation) {
  const std::string upperUser = "5B1F3C2A-9D4E-4F60-8A7B-1C2D3E4F5A6B";
  const struct {
    const char* what;
    std::string userID;
    std::optional<Mount> adopting;
  } refused[] = {
      {"user id not a UUID", "user-1", std::nullopt},
      {"user id of 32 digits", "5b1f3c2a9d4e4f608a7b1c2d3e4f5a6b", std::nullopt},
      {"adopted account id differs in case", upperUser, legacyMount(kUserID)},
      {"adopted server differs by a trailing slash", kUserID, legacyMount(kUserID, "https://api.vantrel.test/v1/")},
      {"adopted mount of another account", kUserID, legacyMount("7b1f3c2a-9d4e-4f60-8a7b-1c2d3e4f5a6b")},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.what);
    testing::expectSyncError([&] { AccountMount(settings(), catalogOf(row.userID), row.adopting); },
                             SyncError::configuration(kOtherAccount));
  }

  // The upper-case id is accepted when nothing is adopted. The refused row with the same id
  // therefore fails for its mismatch with the mount, not for its form.
  const AccountMount upper(settings(), catalogOf(upperUser), std::nullopt);
  EXPECT_EQ(upper.legacyWorkspaceID(), std::nullopt);
  EXPECT_EQ(upper.server(), settings().server());

  const AccountMount adopted = fresh(legacyMount());
  EXPECT_EQ(adopted.legacyWorkspaceID(), kWorkspaceA);
  // Adopting a mount does not carry a session over.
  EXPECT_NE(adopted.sessionID(), fresh().sessionID());
}

// The identifier is a hash over mode, server and user id, and leaves the session id out. Signing
// in again thus leads to the same domain, while an adopted mount keeps its old identifier instead
// of getting a hash.
TEST_F(AccountMountTest, AccountDomainIdentifier) {
  const AccountMount first = fresh();
  const fp::Domain domain = first.domain(Settings::Mode::staging);
  // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
  EXPECT_TRUE(std::regex_match(domain.identifier, std::regex("vantrel-account-[0-9a-f]{64}")));
  // The slashes are escaped in the hashed text, unlike in the stored record. Hashing them
  // unescaped would give the same account a different identifier.
  EXPECT_EQ(domain.identifier,
            std::string("vantrel-account-") +
                testing::sha256Hex(R"(["staging","https:\/\/api.vantrel.test\/v1","5b1f3c2a-9d4e-4f60-8a7b-1c2d3e4f5a6b"])"));
  EXPECT_EQ(domain.displayName, "Vantrel");
  // Another sign-in of the same account keeps the location.
  EXPECT_EQ(fresh().domain(Settings::Mode::staging).identifier, domain.identifier);

  const fp::Domain adopted = fresh(legacyMount()).domain(Settings::Mode::staging);
  EXPECT_EQ(adopted.identifier, kLegacyA);
  EXPECT_EQ(adopted.displayName, "Vantrel");
}

// A record tolerates domains that are neither account domains nor legacy domains of its own mode.
// Of the rest it accepts only the one it adopted, so a plain record accepts none, not even its own
// account domain.
TEST_F(AccountMountTest, CheckAdoptionAcceptsOnlyTheAdoptedLocation) {
  const AccountMount plain = fresh();
  const AccountMount adopting = fresh(legacyMount());
  const std::string ownAccount = plain.domain(Settings::Mode::staging).identifier;
  const std::string otherMode = "tolvo-v1-fixture-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const struct {
    const char* what;
    // A reference to one of the two records above, which have to outlive the table.
    const AccountMount& record;
    std::vector<std::string> existing;
    bool accepted;
  } rows[] = {
      {"no domains", plain, {}, true},
      {"legacy domain of another mode, unrelated domain", plain, {otherMode, "com.other.domain"}, true},
      {"own account domain without adoption", plain, {ownAccount}, false},
      {"a legacy domain without adoption", plain, {kLegacyA}, false},
      {"the adopted domain", adopting, {otherMode, kLegacyA}, true},
      {"another legacy domain of this mode", adopting, {"tolvo-v1-staging-other"}, false},
      {"the adopted domain and an account domain", adopting, {kLegacyA, ownAccount}, false},
      {"an account domain of any mode", adopting, {"vantrel-account-x"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row is checked in staging mode. The identifier with "fixture" in it therefore counts as
    // another mode's and passes, while "vantrel-account-x" is refused by its prefix alone, since
    // such identifiers do not show their mode.
    const auto check = [&] { row.record.checkAdoption(row.existing, Settings::Mode::staging); };
    if (row.accepted) {
      EXPECT_NO_THROW(check());
    } else {
      testing::expectSyncError(check, SyncError::configuration(kUnowned));
    }
  }
}

TEST_F(AccountMountTest, InstallWritesTheRecordAndLoadReadsItBack) {
  // A missing file is not an error for load; it simply yields no record.
  EXPECT_EQ(AccountMount::load(settings()), std::nullopt);
  const AccountMount record = fresh();
  record.install(settings(), {});
  // Compares the whole text, which pins the key order, the unescaped slashes, the upper-case
  // session id and the absence of a legacy key.
  EXPECT_EQ(testing::readText(recordFile()), R"({"server":"https://api.vantrel.test/v1","sessionID":")" +
                                                 record.sessionID().upper() + R"(","catalog":)" + kCatalogJSON +
                                                 "}");
  EXPECT_EQ(AccountMount::load(settings()), record);

  const AccountMount adopted = fresh(legacyMount());
  // The adopted record has another session id, so install would refuse to replace the first file.
  fs::remove(recordFile());
  adopted.install(settings(), {});
  EXPECT_NE(testing::readText(recordFile()).find(R"("legacyWorkspaceID":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")"),
            std::string::npos);
  EXPECT_EQ(AccountMount::load(settings()), adopted);
}

// Covers the leniency of load: a missing or null legacy id both mean none, the session id may be
// in lower case, and an unknown key at the top level is ignored. The legacy id "L" shows that this
// member need not be a UUID.
TEST_F(AccountMountTest, LoadReadsEveryAcceptedFormOfTheFile) {
  const std::string session = "9E0F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B";
  const std::string prefix = R"({"server":"https://api.vantrel.test/v1",)";
  const std::string catalog = std::string(R"("catalog":)") + kCatalogJSON;
  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> legacy;
  } rows[] = {
      {"no legacy key", prefix + R"("sessionID":")" + session + R"(",)" + catalog + "}", std::nullopt},
      {"legacy null", prefix + R"("sessionID":")" + session + R"(","legacyWorkspaceID":null,)" + catalog + "}",
       std::nullopt},
      {"legacy present", prefix + R"("sessionID":")" + session + R"(","legacyWorkspaceID":"L",)" + catalog + "}",
       "L"},
      {"lower-case session, extra key",
       prefix + R"("sessionID":"9e0f1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b","future":{"x":1},)" + catalog + "}",
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row replaces the file of the row before.
    testing::writeText(recordFile(), row.text);
    const std::optional<AccountMount> loaded = AccountMount::load(settings());
    ASSERT_TRUE(loaded);
    // Compared in upper case, so the lower-case row must yield the same id as the others.
    EXPECT_EQ(loaded->sessionID().upper(), session);
    EXPECT_EQ(loaded->legacyWorkspaceID(), row.legacy);
    EXPECT_TRUE(loaded->catalog() == sampleCatalog());
  }
}

// A missing member is reported as keyNotFound, and one with unusable content as dataCorrupted.
// Unlike at the top level, an unknown key inside the catalog is refused.
TEST_F(AccountMountTest, LoadRefusesDamagedRecordsAndAnotherServer) {
  const std::string catalog = std::string(R"("catalog":)") + kCatalogJSON;
  // Ends in a comma so that the catalog can follow; the row without a catalog cuts that character
  // off again.
  const std::string session = R"("sessionID":"9e0f1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b",)";
  testing::expectDamagedFiles(
      recordFile(),
      {
          {"not JSON", "{\"server\":", DecodingError::Kind::dataCorrupted},
          {"no sessionID", R"({"server":"https://api.vantrel.test/v1",)" + catalog + "}",
           DecodingError::Kind::keyNotFound},
          {"sessionID not a UUID", R"({"server":"https://api.vantrel.test/v1","sessionID":"s",)" + catalog + "}",
           DecodingError::Kind::dataCorrupted},
          {"server not a URL", R"({"server":"a b",)" + session + catalog + "}", DecodingError::Kind::dataCorrupted},
          {"no catalog", R"({"server":"https://api.vantrel.test/v1",)" + session.substr(0, session.size() - 1) + "}",
           DecodingError::Kind::keyNotFound},
          {"unknown key inside the catalog",
           R"({"server":"https://api.vantrel.test/v1",)" + session + R"("catalog":{"userId":"u","workspaces":[],"x":1}})",
           DecodingError::Kind::dataCorrupted},
      },
      [&] { AccountMount::load(settings()); });

  // A damaged record also stops install, which never overwrites what it cannot read.
  testing::errorOf<DecodingError>([&] { fresh().install(settings(), {}); });
  // The damaged file has to be removed first, since install reads what is there before it writes.
  fs::remove(recordFile());
  fresh().install(settings(), {});
  // Only the trailing slash differs, and that already counts as another environment.
  const Settings moved = settingsFor("https://api.vantrel.test/v1/");
  testing::expectSyncError([&] { AccountMount::load(moved); },
                           SyncError::configuration("The mounted location\u2019s API environment changed."));
  // The new record fits the new settings, but the file still names the old server, so install
  // fails on reading it.
  testing::expectSyncError([&] { AccountMount(moved, sampleCatalog(), std::nullopt).install(moved, {}); },
                           SyncError::configuration("The mounted location\u2019s API environment changed."));
}

TEST_F(AccountMountTest, InstallNeverReplacesAnotherSignIn) {
  const AccountMount first = fresh();
  first.install(settings(), {});
  struct stat before {};
  ASSERT_EQ(::stat(recordFile().c_str(), &before), 0);
  first.install(settings(), {});  // the same sign-in writes again
  struct stat after {};
  ASSERT_EQ(::stat(recordFile().c_str(), &after), 0);
  // Writing again puts a new file in place of the old one, hence the new inode although the record
  // is the same.
  EXPECT_NE(before.st_ino, after.st_ino);

  const std::string stored = testing::readText(recordFile());
  // Same account and same catalog, but another session id.
  testing::expectSyncError([&] { fresh().install(settings(), {}); }, SyncError::signInRequired());
  EXPECT_EQ(testing::readText(recordFile()), stored);
}

// Holds the lock in a child process and shows that install neither finishes nor leaves a file
// until the lock is released.
TEST_F(AccountMountTest, InstallWaitsForTheCatalogLock) {
  const AccountMount record = fresh();
  testing::ChildLockHolder holder(directory() / "catalog.lock");
  std::atomic<bool> done = false;
  std::thread installing([&] {
    record.install(settings(), {});
    done = true;
  });
  // Gives install time to reach the lock; without the pause the two checks below could pass before
  // the thread has even started.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  EXPECT_FALSE(fs::exists(recordFile()));
  holder.release();
  // The join has to come before the load, which would otherwise race with the write.
  installing.join();
  EXPECT_EQ(AccountMount::load(settings()), record);
}

TEST_F(AccountMountTest, ReloadSessionRequiresTheSameSignIn) {
  const AccountMount record = fresh();
  // With no file, load yields nothing, but reloading a session demands a sign-in.
  testing::expectSyncError([&] { record.reloadSession(settings()); }, SyncError::signInRequired());
  record.install(settings(), {});
  EXPECT_EQ(record.reloadSession(settings()), record);
  testing::expectSyncError([&] { fresh().reloadSession(settings()); }, SyncError::signInRequired());
}

TEST_F(AccountMountTest, EqualityComparesEveryField) {
  const AccountMount record = fresh();
  record.install(settings(), {});
  const AccountMount loaded = *AccountMount::load(settings());
  EXPECT_TRUE(loaded == record);
  EXPECT_FALSE(fresh() == record);  // another sessionID

  // The same workspaces in another order make a different catalog, so a reordering by the service
  // counts as a change.
  WorkspaceCatalog reordered = sampleCatalog();
  std::swap(reordered.workspaces[0], reordered.workspaces[1]);
  const AccountMount other(settings(), reordered, std::nullopt);
  // Compares the catalogs alone, since the two records already differ in their session ids.
  EXPECT_FALSE(other.catalog() == record.catalog());
}

}  // namespace
}  // namespace vantrel
