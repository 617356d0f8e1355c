// For the fake service's own tests: a started fake with one seeded account,
// and plain HTTPS requests to it through the curl transport.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "platform/base/manual_clock.h"
#include "sync/client/curl_session.h"
#include "sync/client/curl_transport.h"
#include "sync/foundation/json_coding.h"
#include "sync/foundation/schemas_error.h"
#include "testing/fake_service/fake_service.h"

namespace vantrel::fake::testing {

// A session that trusts the fake's authority and routes its three host
// names to its port.
inline std::shared_ptr<const http::CurlSession> sessionFor(
    const FakeService& service, std::chrono::milliseconds requestTimeout = std::chrono::seconds(30)) {
  http::CurlSession::Options options;
  options.requestTimeout = requestTimeout;
  options.extraCertificateAuthorities = service.certificateAuthorityFile();
  for (FakeHost host : {FakeHost::api, FakeHost::signIn, FakeHost::storage}) {
    options.loopbackRoutes.push_back({std::string(hostName(host)), service.port()});
  }
  return std::make_shared<const http::CurlSession>(options);
}

struct Sent {
  int status = 0;
  std::string body;
  http::HeaderFields headers;

  template <class T>
  T as() const {
    return json::decode<T>(body);
  }
  // The error code of an error reply (which must decode as exactly {code, message}).
  Components::Schemas::_Error::codePayload code() const { return as<Components::Schemas::_Error>().code; }
};

// Plain requests to the API as the typed client sends them.
class ApiClient {
 public:
  ApiClient(const FakeService& service, std::string token,
            std::chrono::milliseconds requestTimeout = std::chrono::seconds(30))
      : transport_(sessionFor(service, requestTimeout)), baseURL_(service.apiURL()), token_(std::move(token)) {}

  void setToken(std::string token) { token_ = std::move(token); }

  Sent get(const std::string& pathAndQuery, http::HeaderFields extra = {}) const {
    return send(http::Method::GET, pathAndQuery, std::nullopt, std::nullopt, std::move(extra));
  }
  // A JSON body; `key` becomes the Idempotency-Key.
  Sent post(const std::string& path, const std::string& body, std::optional<std::string> key = std::nullopt) const {
    return send(http::Method::POST, path, body, std::move(key), {});
  }
  Sent patch(const std::string& path, const std::string& body, std::optional<std::string> key = std::nullopt) const {
    return send(http::Method::PATCH, path, body, std::move(key), {});
  }

  Sent send(http::Method method, const std::string& pathAndQuery, std::optional<std::string> body,
            std::optional<std::string> key, http::HeaderFields extra) const {
    http::Request request{method, pathAndQuery, std::move(extra)};
    request.headers.set("Accept", "application/json");
    if (!token_.empty()) request.headers.set("Authorization", "Bearer " + token_);
    if (key) request.headers.set("Idempotency-Key", *key);
    http::Body sentBody;
    if (body) {
      if (!request.headers.contains("Content-Type")) {
        request.headers.set("Content-Type", "application/json; charset=utf-8");
      }
      sentBody = http::makeBody(*body);
    }
    const http::Reply reply = transport_.send(request, sentBody, baseURL_, "test", std::stop_token());
    return Sent{reply.response.status, reply.body ? *reply.body : std::string(), reply.response.headers};
  }

 private:
  http::CurlTransport transport_;
  std::string baseURL_;
  std::string token_;
};

// A fake on a manual clock with user "u1", editor of workspace "w1" (root
// "root-w1"), and a client holding u1's token.
class FakeServiceTest : public ::testing::Test {
 protected:
  FakeServiceTest() : service_(FakeService::Options{.clock = &clock_}) {
    auto state = service_.state();
    state->addUser("u1");
    state->addWorkspace("w1", "Team", "team", "root-w1");
    state->setMembership("u1", "w1", Role::editor);
    token_ = state->issueAccessToken("u1");
  }

  ApiClient client(std::chrono::milliseconds requestTimeout = std::chrono::seconds(30)) const {
    return ApiClient(service_, token_, requestTimeout);
  }

  ManualClock clock_;
  FakeService service_;
  std::string token_;
};

}  // namespace vantrel::fake::testing
