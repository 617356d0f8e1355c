/*
 * Checks the picture download and its cache in two settings. The first group runs against the fake
 * service, where artwork is set before the account is installed so that the stored catalog names
 * its revision. The second group scripts single replies to reach wrong types, cancellation, stalls
 * and a broken cache file. Request counts tell a download from a cache hit, and the cache path is
 * built in the tests themselves to pin the layout on disk.
 */
#include "sync/account/account_mount.h"
#include "sync/account/account_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stop_token>

#include "platform/base/url_error.h"
#include "sync/account/fake_account_test_support.h"
#include "sync/account/session_test_support.h"
#include "sync/foundation/sync_error.h"
#include "testing/fake_service/fake_avatars.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Components::Schemas::CatalogEntry;
using fake::FakeHost;
using loopback::ScriptedReply;

// Expected both for an entry without a revision and for an answer that is not an accepted picture.
const SyncError kUnavailable = SyncError::invalidResponse("Workspace avatar is unavailable.");

// ---- Against the fake service ------------------------------------------------

class ArtworkTest : public testing::FakeAccountTest {
 protected:
  // The stored catalog's entry of workspace A.
  CatalogEntry entryA(const AccountMount& account) const { return account.catalog().workspaces.at(0); }
  // Spells out the folder and file name instead of taking them from the code under test, so a
  // changed layout fails here.
  fs::path cacheFile(const AccountMount& account, const std::string& revision) const {
    return account.workspaceMount(entryA(account).workspace).readDirectory(settings()) / "Workspace Artwork" /
           (revision + ".webp");
  }
  // Counts only picture downloads, so sign-in and catalog traffic does not disturb the numbers.
  std::size_t artworkRequests() const { return requestsTo(FakeHost::api, "GET", "/web/v1/avatars/workspaces/.*"); }
};

TEST_F(ArtworkTest, DownloadsEachRevisionOnceAndServesItFromTheCache) {
  const Tokens tokens = signIn();
  // Set before installAccount, because the entry used below comes from the catalog stored at that
  // point.
  const std::string revision = fake::setWorkspaceArtwork(*fake.state(), testing::kWorkspaceA, "RIFF-artwork");
  const AccountMount account = installAccount();
  ASSERT_EQ(entryA(account).avatarRevision, revision);

  EXPECT_EQ(account.croppedArtwork(entryA(account), settings(), services, {}), bytesOf("RIFF-artwork"));
  const auto requests = fake.requests(FakeHost::api, "GET", "/web/v1/avatars/workspaces/.*");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            std::string("/web/v1/avatars/workspaces/") + testing::kWorkspaceA + "/variants/" + revision + "/256.webp");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + tokens.accessToken);
  EXPECT_EQ(testing::readText(cacheFile(account, revision)), "RIFF-artwork");
  // The folder holds private data, so only its owner may read, write or enter it.
  EXPECT_EQ(fs::status(cacheFile(account, revision).parent_path()).permissions(), fs::perms::owner_all);

  // The same call again: equal bytes and an unchanged count of one show that the file answered.
  EXPECT_EQ(account.croppedArtwork(entryA(account), settings(), services, {}), bytesOf("RIFF-artwork"));
  EXPECT_EQ(artworkRequests(), 1u);
}

TEST_F(ArtworkTest, KeepsTheRevisionAsTheCatalogSpellsIt) {
  signIn();
  // Upper-case digits on purpose: code that parsed the UUID and printed it in lower case would ask
  // for another URL and write another file name.
  const std::string revision = "0C1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  fake::setWorkspaceArtwork(*fake.state(), testing::kWorkspaceA, "RIFF-upper", revision);
  const AccountMount account = installAccount();
  EXPECT_EQ(account.croppedArtwork(entryA(account), settings(), services, {}), bytesOf("RIFF-upper"));
  // The download is the last request of the call, so it is the last one recorded.
  EXPECT_NE(fake.requests().back().target.find("/variants/" + revision + "/256.webp"), std::string::npos);
  EXPECT_TRUE(fs::exists(cacheFile(account, revision)));
}

TEST_F(ArtworkTest, RefusesEntriesWithoutAUsableRevisionBeforeAnyRequest) {
  signIn();
  const AccountMount account = installAccount();
  CatalogEntry entry = entryA(account);
  // No artwork was set for the workspace, so its entry has no revision and the first test in
  // croppedArtwork refuses it.
  testing::expectSyncError([&] { account.croppedArtwork(entry, settings(), services, {}); }, kUnavailable);
  // Changes only the local copy. The format is tested before the stored catalog is consulted, so
  // the error names the revision and is not signInRequired.
  entry.avatarRevision = "not-a-uuid";
  testing::expectSyncError([&] { account.croppedArtwork(entry, settings(), services, {}); },
                           SyncError::invalidResponse("Invalid avatar revision."));
  EXPECT_EQ(artworkRequests(), 0u);
}

TEST_F(ArtworkTest, AnOutdatedRevisionIsRefusedEvenWhenItIsCached) {
  signIn();
  fake::setWorkspaceArtwork(*fake.state(), testing::kWorkspaceA, "old");
  const AccountMount old = installAccount();
  // Fills the cache for the old revision, so the refusals below cannot be explained by a missing
  // file.
  old.croppedArtwork(entryA(old), settings(), services, {});

  fake::setWorkspaceArtwork(*fake.state(), testing::kWorkspaceA, "new");
  // The stored record is removed before installing again, so that the new record carries the
  // catalog with the new revision.
  fs::remove(directory() / "account-mount.json");
  const AccountMount current = installAccount();
  // The account is current but the entry is old, so no listed workspace matches its revision.
  testing::expectSyncError([&] { current.croppedArtwork(entryA(old), settings(), services, {}); },
                           SyncError::signInRequired());
  // Here the account record is the old one as well, and holding a matching pair of old values does
  // not help.
  testing::expectSyncError([&] { old.croppedArtwork(entryA(old), settings(), services, {}); },
                           SyncError::signInRequired());
  EXPECT_EQ(current.croppedArtwork(entryA(current), settings(), services, {}), bytesOf("new"));
  // One download for each revision; the two refused calls sent nothing.
  EXPECT_EQ(artworkRequests(), 2u);
}

// ---- Against scripted answers ------------------------------------------------

constexpr const char* kRevision = "3c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Signs in and stores an account without the fake service, so that the tests control each reply.
// The account is optional only because it cannot be built before SetUp has its settings and
// catalog.
class ScriptedArtworkTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // The token has an hour left, so a picture call needs no refresh and the scripted replies go
    // to the download alone.
    Session(settings(), net.services).install(Tokens{testing::accessTokenExpiringIn(1h), "r", std::nullopt}, {});
    auto catalog = testing::sampleCatalog();
    // The revision must be in the catalog before the account is built and installed, or the
    // artwork check would refuse the entry.
    catalog.workspaces[0].avatarRevision = kRevision;
    account.emplace(settings(), catalog, std::nullopt);
    account->install(settings(), {});
  }
  // Refers into the account's own catalog, so it is valid only while the account stays in place.
  const CatalogEntry& entry() const { return account->catalog().workspaces[0]; }
  fs::path cacheFolder() const {
    return account->workspaceMount(entry().workspace).readDirectory(settings()) / "Workspace Artwork";
  }

  testing::NetworkFixture net;
  std::optional<AccountMount> account;
};

// The accepted row has to stay last: it writes the cache file, and a row after it would be
// answered from there without using its reply.
TEST_F(ScriptedArtworkTest, AcceptsOnlyWebPAnsweredWith200) {
  const struct {
    const char* what;
    int status;
    std::optional<std::string> type;
    bool accepted;
  } cases[] = {
      {"image/png", 200, "image/png", false},     {"upper-case type", 200, "IMAGE/WEBP", false},
      {"no type", 200, std::nullopt, false},      {"304", 304, "image/webp", false},
      {"404", 404, "image/webp", false},          {"302", 302, "image/webp", false},
      {"webp with a parameter", 200, "image/webp; q=1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<loopback::HeaderLine> headers;
    if (c.type) headers.push_back({"Content-Type", *c.type});
    // A 304 carries no body, so its reply is empty.
    net.server.enqueue(testing::reply(c.status, c.status == 304 ? "" : "RIFF", headers));
    if (c.accepted) {
      EXPECT_EQ(account->croppedArtwork(entry(), settings(), net.services, {}), bytesOf("RIFF"));
    } else {
      testing::expectSyncError([&] { account->croppedArtwork(entry(), settings(), net.services, {}); },
                               kUnavailable);
      // A refused answer must leave no file, or the next call would serve it as the picture.
      EXPECT_FALSE(fs::exists(cacheFolder() / (std::string(kRevision) + ".webp")));
    }
  }
  // Seven rows and seven requests: no row was answered from the cache, and no token request was
  // mixed in.
  EXPECT_EQ(net.server.requests().size(), 7u);
  EXPECT_EQ(net.server.requests()[0].header("Host"), "api.vantrel.test");
}

TEST_F(ScriptedArtworkTest, ACancelledDownloadWritesNothing) {
  std::stop_source stop;
  net.server.addHandler([&](const loopback::RecordedRequest&) -> std::optional<ScriptedReply> {
    // The stop is requested while the server is answering, after the download has begun. The
    // answer itself would be accepted, so only the cancellation can keep the file from being
    // written.
    stop.request_stop();
    return testing::reply(200, "RIFF", {{"Content-Type", "image/webp"}});
  });
  EXPECT_THROW(account->croppedArtwork(entry(), settings(), net.services, stop.get_token()), CancellationError);
  EXPECT_FALSE(fs::exists(cacheFolder() / (std::string(kRevision) + ".webp")));
}

TEST_F(ScriptedArtworkTest, AServerThatStallsTimesOut) {
  ScriptedReply stalled = testing::reply(200, "RIFF", {{"Content-Type", "image/webp"}});
  // Far longer than the 5 s allowed without traffic, so that limit ends the call. The wait is
  // real, which makes this test take seconds.
  stalled.stallBeforeHead = 60s;
  net.server.enqueue(stalled);
  try {
    account->croppedArtwork(entry(), settings(), net.services, {});
    ADD_FAILURE() << "no time-out";
  } catch (const URLError& error) {
    EXPECT_EQ(error.urlCode(), URLError::timedOut);
  }
  EXPECT_FALSE(fs::exists(cacheFolder() / (std::string(kRevision) + ".webp")));
}

TEST_F(ScriptedArtworkTest, AnUnreadableCacheFileIsAnError) {
  // A directory in the place of the cache file: the path exists but cannot be read as a file,
  // which differs from a missing file.
  fs::create_directories(cacheFolder() / (std::string(kRevision) + ".webp"));
  EXPECT_THROW(account->croppedArtwork(entry(), settings(), net.services, {}), POSIXError);
  // The read error is not treated as a cache miss, so no download is tried.
  EXPECT_TRUE(net.server.requests().empty());
}

}  // namespace
}  // namespace vantrel
