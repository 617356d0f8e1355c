/*
 * Tests how an installed account record answers for the user's profile and photo, at two levels.
 * ProfileTest talks to a fake service that keeps users and pictures, so it can count token
 * renewals and look at what was stored. ProfilePictureTest queues raw answers on a loopback
 * server, in the order they will be asked for: the summary first, then the image. Both need stored
 * tokens and an installed record before the first call, because each call checks one and reads the
 * other. The last test covers the address computation alone, without any network.
 */
#include "sync/account/account_mount.h"
#include "sync/account/account_profile.h"
#include "sync/account/account_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/base/url.h"
#include "sync/account/avatar_requests.h"
#include "sync/account/fake_account_test_support.h"
#include "sync/account/session_test_support.h"
#include "sync/foundation/sync_error.h"
#include "testing/fake_service/fake_avatars.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using fake::FakeHost;
using loopback::ScriptedReply;

// Has no picture address, so a photo fetched with it can come only from the service;
// ProfilePictureTest sets an address on a copy.
const AccountProfile kAda{"Ada", "Lovelace", "ada@example.com", std::nullopt};

// ---- Against the fake service ------------------------------------------------

class ProfileTest : public testing::FakeAccountTest {
 protected:
  // Counts calls to the token endpoint, which is how a renewal becomes visible; the fixture's own
  // signIn adds none.
  std::size_t tokenRequests() const {
    return requestsTo(FakeHost::signIn, "POST", "/user_management/authenticate");
  }
};

// The tokens have an hour left and carry a profile, so neither reason for a renewal applies and
// the count stays 0.
TEST_F(ProfileTest, HandsOutTheProfileStoredWithTheTokens) {
  signIn(1h, kAda);
  const AccountMount account = installAccount();
  EXPECT_EQ(account.profile(settings(), services, {}), kAda);
  EXPECT_EQ(tokenRequests(), 0u);
}

// The access token is still valid for an hour; the missing profile alone forces the renewal. The
// second call finds the renewed profile in the keychain, so two calls cost one token request.
TEST_F(ProfileTest, RenewsTokensWithoutAProfileOnce) {
  signIn(1h);
  const AccountMount account = installAccount();
  // Set after signing in, so this profile can reach the client only through a renewal.
  fake::signIn(*fake.state()).profiles[testing::kUserID] = {"Grace", std::nullopt, "grace@example.com", std::nullopt};
  const AccountProfile grace{"Grace", std::nullopt, "grace@example.com", std::nullopt};
  EXPECT_EQ(account.profile(settings(), services, {}), grace);
  EXPECT_EQ(account.profile(settings(), services, {}), grace);
  EXPECT_EQ(tokenRequests(), 1u);
  EXPECT_EQ(session().keychain().read({})->profile, grace);
}

// The fake knows no profile for this user, so the renewed tokens lack one too. A count of 1 shows
// that the call gives up after a single renewal instead of asking again.
TEST_F(ProfileTest, ATokenAnswerWithoutProfileIsAnError) {
  signIn(1h);
  const AccountMount account = installAccount();
  testing::expectSyncError([&] { account.profile(settings(), services, {}); },
                           SyncError::invalidResponse("The sign-in service did not return an account profile."));
  EXPECT_EQ(tokenRequests(), 1u);
}

TEST_F(ProfileTest, AnswersOnlyForTheCurrentSignIn) {
  signIn(1h, kAda);
  const AccountMount stale = installAccount();
  // With the file gone, the next install stores a new record, and `stale` no longer matches what
  // is stored.
  std::filesystem::remove(directory() / "account-mount.json");
  const AccountMount current = installAccount();
  testing::expectSyncError([&] { stale.profile(settings(), services, {}); }, SyncError::signInRequired());
  testing::expectSyncError([&] { stale.profilePicture(kAda, settings(), services, {}); },
                           SyncError::signInRequired());
  // `current` was the valid record until here, so its refusal comes from the pending sign-out.
  session().beginSignOut({});
  testing::expectSyncError([&] { current.profile(settings(), services, {}); }, SyncError::signInRequired());
  // All the refusals came from the check before the requests, so the avatar service was never
  // asked.
  EXPECT_EQ(requestsTo(FakeHost::api, "GET", "/web/.*"), 0u);
}

TEST_F(ProfileTest, FetchesTheServicePhotoWithTheBearerToken) {
  const Tokens tokens = signIn(1h, kAda);
  const AccountMount account = installAccount();
  std::string revision;
  {
    auto state = fake.state();
    revision = fake::setPersonalPicture(*state, testing::kUserID, "RIFF-webp-bytes");
    // The image path says "me" and names no user, so a second user with a different photo shows
    // that the right one is picked.
    state->addUser("ffffffff-0000-4000-8000-000000000000");
    fake::setPersonalPicture(*state, "ffffffff-0000-4000-8000-000000000000", "someone else");
  }
  EXPECT_EQ(account.profilePicture(kAda, settings(), services, {}), bytesOf("RIFF-webp-bytes"));

  const auto requests = fake.requests(FakeHost::api, "GET", "/web/v1/avatars/.*");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/web/v1/avatars/");
  EXPECT_EQ(requests[1].target, "/web/v1/avatars/me/variants/" + revision + "/128.webp");
  for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer " + tokens.accessToken);
}

// Neither the service nor kAda offers a picture, so the summary is the one request and the result
// is none rather than an error.
TEST_F(ProfileTest, WithoutAnyPictureAsksOnlyForTheSummary) {
  signIn(1h, kAda);
  const AccountMount account = installAccount();
  EXPECT_EQ(account.profilePicture(kAda, settings(), services, {}), std::nullopt);
  EXPECT_EQ(requestsTo(FakeHost::api, "GET", "/web/.*"), 1u);
}

// ---- Against scripted answers ------------------------------------------------

constexpr const char* kPicture = "https://storage.vantrel.test/pictures/ada.png?size=128";

// `personal` is raw JSON, so a test can pass a null, missing or malformed revision.
ScriptedReply summary(const std::string& personal) {
  return ScriptedReply::json(200, R"({"personal":)" + personal + R"(,"team":{}})");
}

// Without `contentType` the header is left out altogether. The body is the same for every status
// and type, so only those two can decide whether the answer is accepted.
ScriptedReply picture(std::optional<std::string> contentType, int status = 200) {
  std::vector<loopback::HeaderLine> headers;
  if (contentType) headers.push_back({"Content-Type", *contentType});
  return testing::reply(status, "picture-bytes", headers);
}

class ProfilePictureTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // These tokens carry a profile and an hour of validity, so no renewal adds to the request
    // counts below.
    Session(settings(), net.services).install(tokens, {});
    account.emplace(settings(), testing::sampleCatalog(), std::nullopt);
    account->install(settings(), {});
  }

  // Pass std::nullopt for a user without a picture address; the default gives a valid one.
  std::optional<Bytes> fetch(std::optional<std::string> pictureURL = kPicture) {
    AccountProfile profile = kAda;
    profile.pictureURL = std::move(pictureURL);
    return account->profilePicture(profile, settings(), net.services, {});
  }

  testing::NetworkFixture net;
  const Tokens tokens{testing::accessTokenExpiringIn(1h), "refresh-1", kAda};
  // Optional because it is built from settings(), which exist only once AccountTest::SetUp has
  // run.
  std::optional<AccountMount> account;
};

TEST_F(ProfilePictureTest, FetchesThePictureAddressWithoutCredentials) {
  net.server.enqueue(summary(R"({"revision":null,"hasImage":false})"));
  net.server.enqueue(picture("image/png"));
  EXPECT_EQ(fetch(), bytesOf("picture-bytes"));

  const auto requests = net.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Host"), "api.vantrel.test");
  EXPECT_EQ(requests[0].target, "/web/v1/avatars/");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + tokens.accessToken);
  EXPECT_EQ(requests[1].header("Host"), "storage.vantrel.test");
  // The query must survive getPicture, which splits it from the address and hands it to the
  // transport separately.
  EXPECT_EQ(requests[1].target, "/pictures/ada.png?size=128");
  // The picture lies on another host than the API, so the bearer token must not travel there.
  EXPECT_EQ(requests[1].headerCount("Authorization"), 0u);
  EXPECT_EQ(requests[1].headerCount("Cookie"), 0u);
}

// Each address breaks the rule in its own way: wrong scheme, upper-case scheme, user, password
// without user, empty host, a space, and no scheme or host at all.
TEST_F(ProfilePictureTest, RefusesPictureAddressesThatAreNotPlainHTTPS) {
  for (const char* address : {"http://storage.vantrel.test/a.png", "HTTPS://storage.vantrel.test/a.png",
                              "https://ada@storage.vantrel.test/a.png", "https://:pw@storage.vantrel.test/a.png",
                              "https:///a.png", "https://storage.vantrel.test/a b.png", "/pictures/a.png"}) {
    SCOPED_TRACE(address);
    const std::size_t before = net.server.requests().size();
    net.server.enqueue(summary(R"({"hasImage":false})"));
    testing::expectSyncError([&] { fetch(address); }, SyncError::invalidResponse("Invalid profile photo URL."));
    // Only the summary was requested: the address is refused before anything is sent to it. The
    // server keeps its requests across the rows, hence the comparison with `before`.
    EXPECT_EQ(net.server.requests().size(), before + 1);
  }
}

// The type is compared without its parameters but with its case kept: "image/webp; q=1" counts as
// "image/webp", while "IMAGE/PNG" does not start with "image/". A redirect is not followed and so
// fails as a status other than 200.
TEST_F(ProfilePictureTest, AcceptsOnlyImagesAnsweredWith200) {
  const struct {
    const char* what;
    ScriptedReply reply;
    bool accepted;
  } cases[] = {
      {"image/png", picture("image/png"), true},
      {"image/webp with a parameter", picture("image/webp; q=1"), true},
      {"text/html", picture("text/html"), false},
      {"no type", picture(std::nullopt), false},
      {"upper-case type", picture("IMAGE/PNG"), false},
      {"404", picture("image/png", 404), false},
      {"redirect", testing::reply(302, "", {{"Location", "https://storage.vantrel.test/b.png"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net.server.enqueue(summary(R"({"hasImage":false})"));
    net.server.enqueue(c.reply);
    if (c.accepted) {
      EXPECT_EQ(fetch(), bytesOf("picture-bytes"));
    } else {
      testing::expectSyncError([&] { fetch(); }, SyncError::invalidResponse("Your profile photo is unavailable."));
    }
  }
}

TEST_F(ProfilePictureTest, ChecksTheSummary) {
  // Upper case on purpose: the path requested below must hold it in lower case.
  const std::string revision = "0C1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  net.server.enqueue(summary(R"({"revision":")" + revision + R"(","hasImage":true})"));
  net.server.enqueue(picture("image/webp"));
  EXPECT_EQ(fetch(std::nullopt), bytesOf("picture-bytes"));
  EXPECT_EQ(net.server.requests().back().target,
            "/web/v1/avatars/me/variants/0c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d/128.webp");

  // fetch() supplies a valid picture address here, yet an announced image without a revision is an
  // error and does not fall back to that address.
  net.server.enqueue(summary(R"({"revision":null,"hasImage":true})"));
  testing::expectSyncError([&] { fetch(); }, SyncError::invalidResponse("Invalid profile photo revision."));

  net.server.enqueue(testing::reply(302, "", {{"Location", "https://api.vantrel.test/elsewhere"}}));
  testing::expectSyncError([&] { fetch(); }, SyncError::invalidResponse("Vantrel could not load your profile photo."));

  // A revision that is no UUID and a body without "personal" both fail while decoding, so they
  // surface as DecodingError and not as SyncError.
  net.server.enqueue(summary(R"({"revision":"not-a-uuid","hasImage":true})"));
  EXPECT_THROW(fetch(), DecodingError);
  net.server.enqueue(ScriptedReply::json(200, R"({"hasImage":false})"));
  EXPECT_THROW(fetch(), DecodingError);
  // Two requests for the successful fetch and one for each of the four failures, which all stop at
  // the summary.
  EXPECT_EQ(net.server.requests().size(), 6u);
}

TEST_F(ProfilePictureTest, ARecordReplacedDuringTheDownloadIsRefusedAfterIt) {
  net.server.enqueue(summary(R"({"hasImage":false})"));
  // Replaces the stored record while the picture request is being answered. The check before the
  // requests has already passed, so only the one after them can notice.
  net.server.addHandler([&](const loopback::RecordedRequest&) -> std::optional<ScriptedReply> {
    std::filesystem::remove(directory() / "account-mount.json");
    AccountMount(settings(), testing::sampleCatalog(), std::nullopt).install(settings(), {});
    return picture("image/png");
  });
  testing::expectSyncError([&] { fetch(); }, SyncError::signInRequired());
  // Both requests went out, so the photo had arrived and was withheld.
  EXPECT_EQ(net.server.requests().size(), 2u);
}

// The last path segment gives way to the avatar folder and the rest stays: "/sync/v1" becomes
// "/sync/" plus "web/v1/avatars/". A trailing slash makes no difference, and a port is kept.
TEST(AvatarBaseURL, ReplacesTheAPIPathByTheAvatarFolder) {
  const struct {
    const char* server;
    const char* base;
  } cases[] = {
      {"https://api.vantrel.test/v1", "https://api.vantrel.test/web/v1/avatars/"},
      {"https://api.vantrel.test/v1/", "https://api.vantrel.test/web/v1/avatars/"},
      {"https://api.vantrel.test:8443/v1", "https://api.vantrel.test:8443/web/v1/avatars/"},
      {"https://api.vantrel.test/sync/v1", "https://api.vantrel.test/sync/web/v1/avatars/"},
  };
  for (const auto& c : cases) EXPECT_EQ(avatarBaseURL(*Url::parse(c.server)), c.base) << c.server;
}

}  // namespace
}  // namespace vantrel
