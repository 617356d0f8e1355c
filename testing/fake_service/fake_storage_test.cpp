/*
 * Checks the storage side of the fake: the API grants a signed URL for a content version, and that
 * URL is then fetched without the API's token. Tests first change the fake's state directly,
 * through its transfer settings or a queued storage fault, then send real requests and compare
 * what the client sees with what the fake recorded. A queued fault is used up by the requests it
 * hits, so several tests end with a plain fetch showing that normal service is back. The last test
 * sends upload parts through the same faults.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/base/sha256.h"
#include "testing/fake_service/fake_transfer_test_support.h"

namespace vantrel::fake {
namespace {

using testing::Sent;
using testing::TransferTest;
using Code = ErrorCode;
using Kind = StorageFaultKind;
using namespace std::chrono_literals;

constexpr const char* kContents = "stored contents";

class StorageTest : public TransferTest {
 protected:
  // The base class has already started the service when this runs, so the file can be seeded in
  // its state and its generated ids kept for building paths.
  StorageTest() : file_(service_.state()->addFile("w1", "root-w1", "a.txt", kContents)) {}

  // Asks the API, not storage. `query` is appended as it stands and so must bring its own "?".
  Sent grant(const std::string& query = "") const {
    return client().get("/workspaces/w1/items/" + file_.id + "/versions/" + *file_.contentVersionId + "/download" +
                        query);
  }
  // Requests a new grant on each call, so the expiry counts from the clock's time at that moment.
  // Tests that need one fixed URL keep the result.
  std::string objectURL() const { return grant().as<Schemas::Download>().url; }
  // The path without the signature query, as a fault's path filter takes it.
  std::string objectPath() const { return "/obj/" + *file_.contentVersionId; }

  Schemas::Item file_;
};

TEST_F(StorageTest, GrantsASignedURLThatServesTheVersionsBytes) {
  const auto download = grant().as<Schemas::Download>();
  // The signature is 64 lower-case hex digits, and exp is a plain number; the dots of the host
  // name are escaped so that they match only dots.
  const std::regex form("https://storage\\.vantrel\\.test:" + std::to_string(service_.port()) + "/obj/" +
                        *file_.contentVersionId + "\\?exp=[0-9]+&sig=[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(download.url, form)) << download.url;
  EXPECT_EQ(download.contentVersionId, file_.contentVersionId);
  EXPECT_EQ(download.size, 15);
  EXPECT_EQ(download.sha256, Sha256::hexOf(kContents));
  // The expiry is rounded down to whole seconds, so the expected time must be floored as well or a
  // clock with a fraction would differ.
  EXPECT_EQ(download.expiresAt, std::chrono::floor<std::chrono::seconds>(service_.state()->now() + 15min));

  const Sent object = fetch(http::Method::GET, download.url);
  EXPECT_EQ(object.status, 200);
  EXPECT_EQ(object.body, kContents);
  EXPECT_TRUE(transfers(*service_.state()).credentialLeaks.empty());
}

TEST_F(StorageTest, GrantRefusesUnknownVersionsAndHidesTrashedItemsOutsideTheProviderView) {
  EXPECT_EQ(client().get("/workspaces/w1/items/" + file_.id + "/versions/v-unknown/download").code(),
            Code::not_found);
  EXPECT_EQ(grant("?disposition=inline").code(), Code::invalid_request);
  // Trashing makes the plain grant answer not_found, as if the item were unknown, while the
  // provider view still gets its download.
  service_.state()->trash("w1", file_.id);
  EXPECT_EQ(grant().code(), Code::not_found);
  EXPECT_EQ(grant("?view=provider").status, 200);
}

TEST_F(StorageTest, GrantFaultsNameAnotherVersionSizeOrAnUpperCaseDigest) {
  {
    // The settings change only what the grant says about the object. The block ends the state
    // handle's life before the request goes out.
    auto state = service_.state();
    TransferState& transfer = transfers(*state);
    transfer.grantNamesVersion = "v-other";
    transfer.grantSize = 99;
    transfer.grantDigestUpperCase = true;
  }
  const auto download = grant().as<Schemas::Download>();
  EXPECT_EQ(download.contentVersionId, "v-other");
  EXPECT_EQ(download.size, 99);
  std::string upper = Sha256::hexOf(kContents);
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(download.sha256, upper);
}

TEST_F(StorageTest, RefusesExpiredAndForgedSignaturesWith403) {
  const std::string url = objectURL();
  // A version that really exists, so the swapped path is refused for its signature and not because
  // the object is missing.
  const std::string otherVersion = service_.state()->storeContent("w1", "other").id;
  const std::string query = url.substr(url.find('?'));
  const std::string origin = url.substr(0, url.find("/obj/"));
  std::string forged = url;
  // The URL ends in the signature's last hex digit. Swapping 0 for 1, and anything else for 0,
  // always changes it and keeps it a hex digit.
  forged.back() = forged.back() == '0' ? '1' : '0';

  const struct {
    const char* name;
    std::string url;
  } refused[] = {
      {"changed signature", forged},
      {"another object", origin + "/obj/" + otherVersion + query},
      {"no query", url.substr(0, url.find('?'))},
      {"later expiry", std::regex_replace(url, std::regex("exp=[0-9]+"), "exp=99999999999")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetch(http::Method::GET, c.url).status, 403);
  }

  // The unaltered URL still works, so the refusals above come from the alterations. After the full
  // 15 minutes the same URL is refused, while a new grant made at the later time is served.
  EXPECT_EQ(fetch(http::Method::GET, url).status, 200);
  clock_.advance(15min);
  EXPECT_EQ(fetch(http::Method::GET, url).status, 403);
  EXPECT_EQ(fetch(http::Method::GET, objectURL()).status, 200);
}

TEST_F(StorageTest, FlagsAndRefusesCredentialsMeantForTheAPI) {
  const std::string url = objectURL();
  EXPECT_EQ(fetch(http::Method::GET, url, std::nullopt, {{"Authorization", "Bearer " + token_}}).status, 400);
  EXPECT_EQ(fetch(http::Method::GET, url, std::nullopt, {{"Cookie", "session=1"}}).status, 400);
  // With refusal off the object is served, but the credential is still recorded: two refused
  // requests and this one make the three leaks below.
  transfers(*service_.state()).refuseCredentials = false;
  EXPECT_EQ(fetch(http::Method::GET, url, std::nullopt, {{"Authorization", "Bearer " + token_}}).status, 200);

  const auto leaks = transfers(*service_.state()).credentialLeaks;
  ASSERT_EQ(leaks.size(), 3u);
  EXPECT_EQ(leaks[0].header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(leaks[1].header("Cookie"), "session=1");
}

TEST_F(StorageTest, StatusFaultsAnswerInsteadOfTheObject) {
  const struct {
    const char* name;
    StorageFault fault;
    int status;
  } cases[] = {
      {"expired signature", StorageFault::of(Kind::expiredSignature), 403},
      {"unauthorized", StorageFault::of(Kind::unauthorized), 401},
      {"redirect", StorageFault::redirect(307, "https://elsewhere.vantrel.test/x"), 307},
      {"not found", StorageFault::failure(404), 404},
      {"gone", StorageFault::failure(410), 410},
      {"server error", StorageFault::failure(500), 500},
      {"unavailable", StorageFault::failure(503), 503},
  };
  const std::string url = objectURL();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued just before its own request, so that each reply can only come from this case's fault.
    transfers(*service_.state()).addStorageFault(c.fault);
    const Sent reply = fetch(http::Method::GET, url);
    EXPECT_EQ(reply.status, c.status);
    // The client sees the 307 itself, which shows that fetch does not follow the redirect.
    if (c.status == 307) {
      EXPECT_EQ(reply.headers.get("Location"), "https://elsewhere.vantrel.test/x");
    }
  }
  EXPECT_EQ(fetch(http::Method::GET, url).status, 200);
}

TEST_F(StorageTest, BodyFaultsAlterTheObjectsBytes) {
  const std::string url = objectURL();
  const std::string original = kContents;
  std::string flipped = original;
  // Flips the lowest bit of the byte at index 3, turning the "r" of "stored" into "s".
  flipped[3] ^= 1;
  // What `bytes` means depends on the kind: the index of the flipped byte, the number cut from the
  // end, or the number of "x" added. Cutting 4 from the 15 bytes leaves "stored cont".
  auto fault = [](Kind kind, std::size_t bytes) {
    StorageFault f = StorageFault::of(kind);
    f.bytes = bytes;
    return f;
  };
  const struct {
    const char* name;
    StorageFault fault;
    std::string body;
  } cases[] = {
      {"flipped byte", fault(Kind::flippedByte, 3), flipped},
      {"truncated", fault(Kind::truncated, 4), original.substr(0, original.size() - 4)},
      {"extra bytes", fault(Kind::extraBytes, 2), original + "xx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transfers(*service_.state()).addStorageFault(c.fault);
    const Sent reply = fetch(http::Method::GET, url);
    // The status stays 200, so a client can notice the damage only from the body.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(StorageTest, ConnectionFaultsLeaveTheClientWithoutAReply) {
  const std::string url = objectURL();
  StorageFault cut = StorageFault::of(Kind::closeAfter);
  cut.bytes = 5;
  StorageFault stall = StorageFault::of(Kind::stall);
  // Longer than the 2 s time-out of its case, so the client gives up first. The other cases get 30
  // s, so that their own failure comes before any time-out.
  stall.stall = 10s;
  // Every time-out leaves room for a loaded machine's TLS handshake, so each
  // request reaches the server and fails for its own fault.
  const struct {
    const char* name;
    StorageFault fault;
    std::chrono::milliseconds timeout;
    URLError::Code code;
  } cases[] = {
      {"closed after 5 bytes", cut, 30s, URLError::networkConnectionLost},
      {"stalled", stall, 2s, URLError::timedOut},
      {"garbage", StorageFault::of(Kind::garbage), 30s, URLError::badServerResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transfers(*service_.state()).addStorageFault(c.fault);
    EXPECT_EQ(transportFailure(http::Method::GET, url, std::nullopt, c.timeout), c.code);
    // An empty queue proves that the request arrived and took the fault, rather than failing on
    // the way.
    EXPECT_TRUE(transfers(*service_.state()).storageFaults.empty()) << "the request never reached the server";
  }
  EXPECT_EQ(fetch(http::Method::GET, url).body, kContents);
}

TEST_F(StorageTest, FaultsFireOnTheirPathForTheirCount) {
  const std::string url = objectURL();
  const std::string version = service_.state()->storeContent("w1", "v2").id;
  const std::string otherURL =
      client()
          .get("/workspaces/w1/items/" + file_.id + "/versions/" + version + "/download")
          .as<Schemas::Download>()
          .url;
  // Limited to this object's path and to two requests. The fetch of the other version comes first
  // and must leave the count alone; then two 503 replies use it up and the third fetch succeeds.
  StorageFault twice = StorageFault::failure(503, objectPath(), 2);
  transfers(*service_.state()).addStorageFault(twice);
  EXPECT_EQ(fetch(http::Method::GET, otherURL).status, 200);
  EXPECT_EQ(fetch(http::Method::GET, url).status, 503);
  EXPECT_EQ(fetch(http::Method::GET, url).status, 503);
  EXPECT_EQ(fetch(http::Method::GET, url).status, 200);
}

TEST_F(StorageTest, APartCutOffInItsReplyIsStoredAllTheSame) {
  // Four bytes a part, so "abcd" is a whole upload in a single part.
  setPartSize(4);
  const auto upload = initiate(newFile("f1", "b.txt", "abcd"), "k").as<Schemas::Upload>();
  const std::string url = partURL(upload.uploadId, 1).as<Schemas::PartURL>().url;
  transfers(*service_.state()).addStorageFault(StorageFault::of(Kind::closeAfter));
  EXPECT_EQ(transportFailure(http::Method::PUT, url, "abcd"), URLError::networkConnectionLost);
  // The client saw a lost connection, yet part 1 counts as completed. A lost reply therefore says
  // nothing about whether the part was stored; resuming the upload does.
  EXPECT_EQ(resume(upload.uploadId).as<Schemas::Upload>().completedParts, (std::vector<std::int64_t>{1}));

  // A refusal stores nothing.
  const auto second = initiate(newFile("f2", "c.txt", "efgh"), "k2").as<Schemas::Upload>();
  transfers(*service_.state()).addStorageFault(StorageFault::of(Kind::expiredSignature));
  EXPECT_EQ(putPart(second.uploadId, 1, "efgh").status, 403);
  EXPECT_TRUE(resume(second.uploadId).as<Schemas::Upload>().completedParts.empty());
}

}  // namespace
}  // namespace vantrel::fake
