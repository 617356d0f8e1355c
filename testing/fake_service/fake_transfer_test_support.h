// For the tests of transfers, sign-in, push and pictures: the seeded fake of
// fake_test_support.h, requests to absolute URLs of the fake (signed storage
// URLs, the sign-in host) as a storage or sign-in client sends them (without
// the API's bearer token), and the upload protocol as the engine drives it.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "platform/base/sha256.h"
#include "platform/base/url_error.h"
#include "sync/foundation/schemas_transfers.h"
#include "testing/fake_service/fake_test_support.h"
#include "testing/fake_service/fake_transfers.h"

namespace vantrel::fake::testing {

class TransferTest : public FakeServiceTest {
 protected:
  // `method` to the absolute `url` ("https://host[:port]/path?query").
  Sent fetch(http::Method method, const std::string& url, std::optional<std::string> body = std::nullopt,
             http::HeaderFields headers = {},
             std::chrono::milliseconds requestTimeout = std::chrono::seconds(30)) const {
    const std::size_t pathStart = url.find('/', url.find("//") + 2);
    const http::CurlTransport transport(sessionFor(service_, requestTimeout));
    const http::Request request{method, url.substr(pathStart), std::move(headers)};
    const http::Body sent = body ? http::makeBody(*body) : nullptr;
    const http::Reply reply = transport.send(request, sent, url.substr(0, pathStart), "test", std::stop_token());
    return Sent{reply.response.status, reply.body ? *reply.body : std::string(), reply.response.headers};
  }

  // The transport's failure of `fetch`, or none when a reply came.
  std::optional<URLError::Code> transportFailure(http::Method method, const std::string& url,
                                                 std::optional<std::string> body = std::nullopt,
                                                 std::chrono::milliseconds requestTimeout = std::chrono::seconds(30)) const {
    try {
      fetch(method, url, std::move(body), {}, requestTimeout);
      return std::nullopt;
    } catch (const URLError& error) {
      return error.urlCode();
    }
  }

  // ---- The upload protocol, as the engine drives it ----------------------------
  static std::string uploadRequest(const Schemas::UploadRequest& request) { return json::encodeText(request); }

  static Schemas::UploadRequest newFile(const std::string& itemId, const std::string& name,
                                        const std::string& contents, const std::string& parentId = "root-w1") {
    return {.target = Schemas::NewFile{.itemId = itemId, .parentId = parentId, .name = name},
            .size = static_cast<std::int64_t>(contents.size()),
            .sha256 = Sha256::hexOf(contents)};
  }

  Sent initiate(const Schemas::UploadRequest& request, const std::string& key) const {
    return client().post("/workspaces/w1/uploads", uploadRequest(request), key);
  }
  Sent partURL(const std::string& uploadId, std::int64_t number) const {
    return client().get("/workspaces/w1/uploads/" + uploadId + "/parts/" + std::to_string(number));
  }
  // Fetches part `number`'s URL and sends `bytes` to it.
  Sent putPart(const std::string& uploadId, std::int64_t number, const std::string& bytes) const {
    const Sent url = partURL(uploadId, number);
    EXPECT_EQ(url.status, 200) << url.body;
    return fetch(http::Method::PUT, url.as<Schemas::PartURL>().url, bytes);
  }
  Sent finalize(const std::string& uploadId, const std::string& key) const {
    return client().send(http::Method::POST, "/workspaces/w1/uploads/" + uploadId + "/finalize", std::nullopt, key,
                         {});
  }
  Sent resume(const std::string& uploadId, const std::string& query = "") const {
    return client().get("/workspaces/w1/uploads/" + uploadId + query);
  }

  // Initiates `request` and sends all its parts.
  std::string uploadParts(const Schemas::UploadRequest& request, const std::string& contents) const {
    const Sent started = initiate(request, "initiate-" + request.sha256);
    EXPECT_EQ(started.status, 200) << started.body;
    const auto upload = started.as<Schemas::Upload>();
    for (std::int64_t n = 1; (n - 1) * upload.partSize < static_cast<std::int64_t>(contents.size()); ++n) {
      const auto offset = static_cast<std::size_t>((n - 1) * upload.partSize);
      EXPECT_EQ(putPart(upload.uploadId, n, contents.substr(offset, static_cast<std::size_t>(upload.partSize))).status,
                200);
    }
    return upload.uploadId;
  }

  void setPartSize(std::int64_t bytes) { transfers(*service_.state()).partSize = bytes; }
};

}  // namespace vantrel::fake::testing
