// What each write and transfer step puts on the wire, over loopback HTTPS
// through the real client, and the record it hands back.
#include "sync/engine/service_writes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "platform/base/clock.h"
#include "sync/client/curl_session.h"
#include "sync/client/curl_transport.h"
#include "sync/client/retry.h"
#include "sync/client/sync_api.h"
#include "sync/foundation/sync_error.h"
#include "testing/loopback/loopback_server.h"

namespace vantrel::writes {
namespace {

using Json = nlohmann::json;

constexpr const char* kKey = "4f0c5a3e-2b1d-4c6e-9a8f-0e1d2c3b4a59";
// An id with the characters that would change a path: it must stay one segment.
constexpr const char* kOddID = "a/b?c%d";
// kOddID as it must appear on the wire: "/" becomes %2F, "?" becomes %3F and "%" becomes %25. An
// unescaped "?" would cut the path short and start a query.
constexpr const char* kOddSegment = "a%2Fb%3Fc%25d";

Schemas::Item sampleItem() {
  return {.id = "i1", .parentId = "root", .name = "Plans", .kind = Schemas::Item::kindPayload::folder,
          .metadataVersion = 3};
}

// Runs the real client against a local HTTPS server, so the tests see the bytes sent rather than
// the input structs.
class ServiceWritesTest : public ::testing::Test {
 protected:
  ServiceWritesTest() : server_(certificates_) {
    // The handler answers by path, which lets the table below run every step without queueing a
    // reply for each.
    server_.addHandler([this](const loopback::RecordedRequest& request) { return replyTo(request); });
    http::CurlSession::Options options;
    // The server's certificate comes from the test's own authority, which the client has to be
    // told about or the TLS handshake would fail.
    options.extraCertificateAuthorities = certificates_.authorityFile();
    // The base URL carries "/v1", which is why the expected targets start with it.
    api_.emplace(*Url::parse(server_.url() + "/v1"),
                 [](const std::optional<std::string>&, std::stop_token) { return std::string("t1"); },
                 std::make_shared<http::CurlTransport>(std::make_shared<const http::CurlSession>(options)), clock_);
  }

  // A 200 record that fits the operation of the request's path.
  static std::optional<loopback::ScriptedReply> replyTo(const loopback::RecordedRequest& request) {
    // The path comes without the query, so a provider download still ends in "/download".
    const std::string path = request.path();
    const auto endsWith = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (endsWith("/delete")) return loopback::ScriptedReply::json(200, json::encodeText(Schemas::Receipt{"i1"}));
    if (endsWith("/share-link")) {
      return loopback::ScriptedReply::json(200, json::encodeText(Schemas::ShareLinkResult{.id = "s1"}));
    }
    if (endsWith("/download")) {
      return loopback::ScriptedReply::json(
          200, json::encodeText(Schemas::Download{.url = "https://storage.test/x", .contentVersionId = "v1",
                                                  .size = 3, .sha256 = std::string(64, 'a')}));
    }
    // Must come before the test for "/uploads", which a part's path also contains; the wrong
    // record would then be returned for it.
    if (path.find("/parts/") != std::string::npos) {
      return loopback::ScriptedReply::json(200, json::encodeText(Schemas::PartURL{.url = "https://storage.test/p"}));
    }
    // Covers both starting and resuming an upload. Finalize is kept out because it returns an
    // item, which the last line supplies.
    if (path.find("/uploads") != std::string::npos && !endsWith("/finalize")) {
      return loopback::ScriptedReply::json(
          200, json::encodeText(Schemas::Upload{.uploadId = "u1", .partSize = 8, .completedParts = {1}}));
    }
    // Creating, editing, trashing and restoring also end up here, since all of them return an
    // item.
    return loopback::ScriptedReply::json(200, json::encodeText(sampleItem()));
  }

  const Client& client() const { return api_->client(); }

  // Declaration order matters: the server is built from the certificates, and the API, declared
  // last, is destroyed before the clock and server it was set up with.
  loopback::TestCertificates certificates_;
  loopback::LoopbackServer server_;
  ManualClock clock_;
  std::optional<SyncAPI> api_;
};

TEST_F(ServiceWritesTest, EachStepSendsItsOperation) {
  const std::string w = "/v1/workspaces/w1";
  const Schemas::Edit edit{.baseMetadataVersion = 4};  // neither name nor parent: both left out
  const Schemas::Delete base{.baseMetadataVersion = 5, .baseContentVersionId = "v9"};
  const Schemas::UploadRequest upload{.target = Schemas::NewFile{.itemId = "n1", .parentId = "root", .name = "a.txt"},
                                      .size = 3, .sha256 = std::string(64, 'b')};
  // One row per step. The target is the raw request target with its query, and keyed tells whether
  // an Idempotency-Key must be present.
  struct Row {
    const char* name;
    std::function<std::string()> send;  // a text of the returned record
    const char* method;
    std::string target;
    bool keyed;
    std::optional<Json> body;  // none: no body at all
  };
  // The bodies list exactly the members expected, so an optional one that was not set, such as the
  // name in editItem, fails the row if it is sent, even as null.
  const Row rows[] = {
      {"createFolder",
       [&] { return createFolder(client(), "w1", kKey, {"n1", "root", "Plans"}, {}).name; }, "POST",
       w + "/folders", true, Json{{"itemId", "n1"}, {"parentId", "root"}, {"name", "Plans"}}},
      {"editItem", [&] { return editItem(client(), "w1", kOddID, kKey, edit, {}).id; }, "PATCH",
       w + "/items/" + kOddSegment, true, Json{{"baseMetadataVersion", 4}}},
      {"trashItem", [&] { return trashItem(client(), "w1", "i1", kKey, base, {}).id; }, "POST",
       w + "/items/i1/trash", true, Json{{"baseMetadataVersion", 5}, {"baseContentVersionId", "v9"}}},
      {"restoreItem",
       [&] { return restoreItem(client(), "w1", "i1", kKey, {.baseMetadataVersion = 2, .parentId = "p"}, {}).id; },
       "POST", w + "/items/i1/restore", true, Json{{"baseMetadataVersion", 2}, {"parentId", "p"}}},
      {"deleteItem", [&] { return deleteItem(client(), "w1", "i1", kKey, base, {}).itemId; }, "POST",
       w + "/items/i1/delete", true, Json{{"baseMetadataVersion", 5}, {"baseContentVersionId", "v9"}}},
      {"initiateUpload", [&] { return initiateUpload(client(), "w1", kKey, upload, {}).uploadId; }, "POST",
       w + "/uploads", true, Json::parse(json::encodeText(upload))},
      {"resumeUpload", [&] { return resumeUpload(client(), "w1", kOddID, {}).uploadId; }, "GET",
       w + "/uploads/" + kOddSegment, false, std::nullopt},
      {"getUploadPartURL", [&] { return getUploadPartURL(client(), "w1", "u1", 12, {}).url; }, "GET",
       w + "/uploads/u1/parts/12", false, std::nullopt},
      {"finalizeUpload", [&] { return finalizeUpload(client(), "w1", "u1", kKey, {}).id; }, "POST",
       w + "/uploads/u1/finalize", true, std::nullopt},
      {"getDownload (plain)", [&] { return getDownload(client(), "w1", "i1", "v1", false, {}).url; }, "GET",
       w + "/items/i1/versions/v1/download", false, std::nullopt},
      {"getDownload (provider)", [&] { return getDownload(client(), "w1", kOddID, "v1", true, {}).url; }, "GET",
       w + "/items/" + kOddSegment + "/versions/v1/download?view=provider", false, std::nullopt},
      {"manageShareLink",
       [&] {
         return manageShareLink(client(), "w1", "i1", kKey, {.action = Schemas::ShareLinkEdit::actionPayload::copy},
                                {})
             .id;
       },
       "POST", w + "/items/i1/share-link", true, Json{{"action", "copy"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The server keeps the requests of earlier rows, so each row counts from here.
    const std::size_t before = server_.requests().size();
    // Sends the request; a non-empty text shows that the reply was decoded into the right record.
    EXPECT_FALSE(row.send().empty());
    const auto requests = server_.requests();
    // Exactly one more request: a step must not retry by itself. The assertion is fatal because
    // the lines below read the last request.
    ASSERT_EQ(requests.size(), before + 1);
    const loopback::RecordedRequest& request = requests.back();
    EXPECT_EQ(request.method, row.method);
    EXPECT_EQ(request.target, row.target);
    EXPECT_EQ(request.header("Accept"), "application/json");
    // Comparing optionals separates a missing header from an empty one, so an unkeyed step must
    // leave it out entirely.
    EXPECT_EQ(request.header("Idempotency-Key"), row.keyed ? std::optional<std::string>(kKey) : std::nullopt);
    if (row.body) {
      // Compared as parsed JSON, so member order is free, but a missing or extra member fails.
      EXPECT_EQ(Json::parse(request.body), *row.body);
      EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
    } else {
      // This also holds for finalize, a POST: without a body there must be no Content-Type either.
      EXPECT_EQ(request.body, "");
      EXPECT_EQ(request.header("Content-Type"), std::nullopt);
    }
  }
}

TEST_F(ServiceWritesTest, RefusalsReachTheCallerAsTheServiceError) {
  // Queued for the next request, ahead of the handler, which would answer this edit with 200.
  server_.enqueue(loopback::ScriptedReply::json(409, R"({"code":"stale_base","message":"changed"})"));
  const auto attempt = [&] { return editItem(client(), "w1", "i1", kKey, {.baseMetadataVersion = 1}, {}); };
  try {
    // Called bare, the step would throw the client's wrapper error; withRetry unwraps it to the
    // SyncError caught below. It must also give up at once: just one refusal is queued, so a
    // second try would succeed and reach FAIL.
    withRetry(clock_, attempt, {});
    FAIL() << "no error";
  } catch (const SyncError& error) {
    // The expected text is built from the code "stale_base"; the reply's own message, "changed",
    // does not appear in it.
    EXPECT_TRUE(error == SyncError::api(409, SyncError::ServiceCode::stale_base, "Sync failed (stale_base)."));
  }
}

}  // namespace
}  // namespace vantrel::writes
