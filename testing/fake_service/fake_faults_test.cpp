/*
 * Arms faults in the running fake's state, sends requests and checks both what the client sees and
 * what the state kept. The fixture's createFolder is the usual probe: whether its folder exists
 * afterwards tells if a faulted request was handled.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base/url_error.h"
#include "sync/foundation/schemas_mutations.h"
#include "testing/fake_service/fake_test_support.h"

namespace vantrel::fake {
namespace {

using testing::FakeServiceTest;
using testing::Sent;
using Code = ErrorCode;
using namespace std::chrono_literals;

class FakeFaultsTest : public FakeServiceTest {
 protected:
  Sent createFolder(const std::string& id, const testing::ApiClient& via) {
    // The key follows from the id, so a second call with the same id is a retry: same key, same
    // body.
    return via.post("/workspaces/w1/folders", json::encodeSortedPretty(Schemas::CreateFolder{id, "root-w1", id}),
                    "key-" + id);
  }
  Sent createFolder(const std::string& id) { return createFolder(id, client()); }
  bool exists(const std::string& id) { return service_.state()->findItem("w1", id) != nullptr; }
  void inject(Fault fault) { service_.state()->faults.add(std::move(fault)); }

  static constexpr const char* kFolders = "/v1/workspaces/[^/]+/folders";
};

TEST_F(FakeFaultsTest, AnErrorFaultAnswersWithoutHandlingOnItsOccurrencesOnly) {
  Fault fault = Fault::error("POST", kFolders, Code::temporary_failure);
  fault.nth = 2;
  fault.times = 2;
  // The four folder requests count as 1 to 4: "a" passes, "b" and "c" fall in the window of two
  // that opens at the second, "d" is past it.
  inject(fault);
  EXPECT_EQ(createFolder("a").status, 200);
  for (const char* id : {"b", "c"}) {
    const Sent refused = createFolder(id);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.code(), Code::temporary_failure);
    EXPECT_FALSE(exists(id));
  }
  EXPECT_EQ(createFolder("d").status, 200);
  // Other methods and paths are not counted.
  EXPECT_EQ(client().get("/me").status, 200);

  // An explicit status replaces the one that belongs to the code.
  inject(Fault::error("GET", "/v1/me", Code::forbidden, 418));
  EXPECT_EQ(client().get("/me").status, 418);
  // Two refused folders plus this reply; matches outside the window do not count.
  EXPECT_EQ(service_.state()->faults.firedCount(), 3u);
}

TEST_F(FakeFaultsTest, AnUndecodableErrorBodyCarriesOneKeyMore) {
  Fault fault = Fault::of(FaultKind::undecodableErrorBody, "GET", "/v1/me");
  fault.status = 403;
  fault.code = Code::forbidden;
  inject(fault);
  const Sent reply = client().get("/me");
  EXPECT_EQ(reply.status, 403);
  const auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body.at("code"), "forbidden");
  EXPECT_EQ(body.size(), 3u);
  // Decoding the error body is strict, so the third key makes it fail.
  EXPECT_THROW(reply.code(), DecodingError);
}

TEST_F(FakeFaultsTest, ADropBeforeHandlingLosesTheConnectionAndHasNoEffect) {
  inject(Fault::of(FaultKind::dropBeforeHandling, "POST", kFolders));
  try {
    createFolder("a");
    FAIL() << "the connection should have been dropped";
  } catch (const URLError& error) {
    EXPECT_EQ(error.urlCode(), URLError::networkConnectionLost);
  }
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(createFolder("a").status, 200);
  // The retry reused the key of the dropped request, so zero replays show that no reply had been
  // stored for it.
  EXPECT_EQ(service_.state()->effects("createFolder").replayed, 0);
}

TEST_F(FakeFaultsTest, ADelayedReplyOutlastsTheClientsTimeOutAfterTheRequestTookEffect) {
  Fault fault = Fault::of(FaultKind::delay, "POST", kFolders);
  fault.delay = 60s;  // ended early when the fake stops
  inject(fault);
  try {
    // The client gives up after 2 s, long before the 60 s are over, yet the folder is already
    // there.
    createFolder("a", client(2s));
    FAIL() << "the request should have timed out";
  } catch (const URLError& error) {
    EXPECT_EQ(error.urlCode(), URLError::timedOut);
  }
  EXPECT_TRUE(exists("a"));
}

TEST_F(FakeFaultsTest, AMalformedJsonBodyKeepsItsStatusAndTheEffect) {
  inject(Fault::of(FaultKind::malformedJson, "POST", kFolders));
  const Sent reply = createFolder("a");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(reply.body, nullptr, false).is_discarded());
  EXPECT_TRUE(exists("a"));
  // What was stored for the key is the real reply.
  EXPECT_EQ(createFolder("a").as<Schemas::Item>().id, "a");
}

TEST_F(FakeFaultsTest, FaultsCanTargetOneHost) {
  Fault fault = Fault::error("GET", "", Code::temporary_failure);
  fault.host = FakeHost::storage;
  // With no limit the fault fires from the first match on, so both rounds below are refused.
  fault.times = std::nullopt;
  inject(fault);
  const http::CurlTransport transport(testing::sessionFor(service_));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const http::Reply storage = transport.send(http::Request{http::Method::GET, "/obj/anything", {}}, nullptr,
                                               service_.baseURL(FakeHost::storage), "test", std::stop_token());
    EXPECT_EQ(storage.response.status, 503);
    // The empty pattern matches this path too; only the fault's host spares it.
    EXPECT_EQ(client().get("/me").status, 200);
  }
}

}  // namespace
}  // namespace vantrel::fake
