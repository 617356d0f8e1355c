/*
 * Tests the certificates with OpenSSL's own verifier and the loopback server over real TLS
 * connections. Each server test gets a fresh server, scripts it or gives it handlers, calls it
 * through an httplib client that verifies against the authority file, and compares replies and
 * records with what was set up. Calls are made in turn, so scripts and records have a fixed order;
 * only the stall test calls from a second thread.
 */
#include "testing/loopback/loopback_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace vantrel::loopback {
namespace {

using namespace std::chrono_literals;

// Whether `server`'s certificate chains to the authorities of `authorityFile`
// and is valid for `name` (a host name or an IP address).
bool verifiesFor(const TestCertificates& server, const std::string& name,
                 const std::filesystem::path& authorityFile) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_file(store, authorityFile.c_str());
  // Borrowed from the store, and filled in before X509_STORE_CTX_init(), which takes over the
  // store's parameters.
  X509_VERIFY_PARAM* param = X509_STORE_get0_param(store);
  // This setter accepts only text that parses as an IP address, so any other name falls through to
  // the host check.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  // No intermediate certificates are passed: the authority signs the server certificate directly.
  X509_STORE_CTX_init(context, store, server.serverCertificate(), nullptr);
  const bool verified = X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return verified;
}

TEST(TestCertificates, CoverLoopbackAndTheTestHostsOnlyAndPublishNoKey) {
  // Declared outside the block so that the path outlives the value whose destructor removes the
  // folder.
  std::filesystem::path folder;
  {
    const TestCertificates certificates;
    const auto& ownAuthority = certificates.authorityFile();
    for (const std::string name : {"127.0.0.1", "localhost", "api.vantrel.test", "signin.vantrel.test",
                                   "storage.vantrel.test"}) {
      EXPECT_TRUE(verifiesFor(certificates, name, ownAuthority)) << name;
    }
    EXPECT_FALSE(verifiesFor(certificates, "elsewhere.test", ownAuthority));
    EXPECT_FALSE(verifiesFor(certificates, "127.0.0.2", ownAuthority));
    // Both authorities bear the same name, so what tells them apart is their keys.
    const TestCertificates stranger;
    EXPECT_FALSE(verifiesFor(certificates, "127.0.0.1", stranger.authorityFile()))
        << "another value's authority must not vouch for it";

    std::ifstream file(certificates.authorityFile());
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(text.str().find("PRIVATE KEY"), std::string::npos);
    folder = certificates.authorityFile().parent_path();
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

class LoopbackServerTest : public ::testing::Test {
 protected:
  // Without a port it calls the fixture's own server. Verification is on, so a reply also shows
  // that the certificate chain and the address match.
  std::unique_ptr<httplib::SSLClient> client(std::optional<int> port = std::nullopt) const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port.value_or(server.port()));
    client->set_ca_cert_path(certificates.authorityFile().c_str());
    client->enable_server_certificate_verification(true);
    return client;
  }

  // Declared before `server`, which uses it: members are destroyed in reverse order, so the server
  // goes first.
  TestCertificates certificates;
  LoopbackServer server{certificates};
};

TEST_F(LoopbackServerTest, AnswersFromTheScriptThenTheHandlersThenWith500) {
  server.enqueue(ScriptedReply::json(201, "{\"first\":1}"));
  server.addHandler([](const RecordedRequest& request) -> std::optional<ScriptedReply> {
    if (request.path() != "/handled") return std::nullopt;
    return ScriptedReply::json(200, request.method + " " + request.target + " " + request.body);
  });

  // The handler would take this path too, so the 201 shows that the script is asked first. Once
  // the script is empty, the same target reaches the handler.
  auto first = client()->Post("/handled?x=1", "ignored", "text/plain");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->body, "{\"first\":1}");
  EXPECT_EQ(first->get_header_value("Content-Type"), "application/json");

  auto handled = client()->Post("/handled?x=1", "payload", "text/plain");
  ASSERT_TRUE(handled);
  EXPECT_EQ(handled->status, 200);
  EXPECT_EQ(handled->body, "POST /handled?x=1 payload");

  auto unanswered = client()->Get("/nothing");
  ASSERT_TRUE(unanswered);
  EXPECT_EQ(unanswered->status, 500);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/handled?x=1");
  EXPECT_EQ(requests[0].path(), "/handled");
  EXPECT_EQ(requests[0].body, "ignored");
  EXPECT_EQ(requests[0].header("content-type"), "text/plain");
  EXPECT_EQ(requests[0].headerCount("Content-Type"), 1u);
  EXPECT_FALSE(requests[0].header("REMOTE_ADDR")) << "only what came over the wire is recorded";
  EXPECT_EQ(requests[2].method, "GET");
}

TEST_F(LoopbackServerTest, CanRecordRequestsWithoutTheBodiesItsHandlersSee) {
  LoopbackServer bodiless(certificates, LoopbackServer::Options{.recordBodies = false});
  bodiless.addHandler([](const RecordedRequest& request) -> std::optional<ScriptedReply> {
    return ScriptedReply::json(200, request.body);
  });
  auto reply = client(bodiless.port())->Put("/part", "payload", "text/plain");
  ASSERT_TRUE(reply);
  // The reply echoes the body, which shows that the handler saw it although the record below has
  // none.
  EXPECT_EQ(reply->body, "payload");
  const auto requests = bodiless.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/part");
  EXPECT_EQ(requests[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(LoopbackServerTest, SendsHeadersAsScriptedAndCanDropTheConnectionMidBody) {
  server.enqueue(ScriptedReply{204, {{"X-A", "1"}, {"Set-Cookie", "a=b"}}, "", 0ms, std::nullopt});
  ScriptedReply dropped = ScriptedReply::json(200, std::string(10'000, 'x'));
  // The head still announces 10,000 bytes but the connection ends after 10, so the client reports
  // an error and no response.
  dropped.dropAfterBodyBytes = 10;
  server.enqueue(dropped);

  auto bare = client()->Get("/bare");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 204);
  EXPECT_EQ(bare->get_header_value("X-A"), "1");
  EXPECT_EQ(bare->get_header_value("Set-Cookie"), "a=b");
  EXPECT_FALSE(bare->has_header("Content-Type"));

  auto cut = client()->Get("/cut");
  EXPECT_FALSE(cut) << "a body cut short is not a reply";

  server.enqueue(ScriptedReply{200, {}, "{}", 0ms, std::nullopt});
  auto typeless = client()->Get("/typeless");
  ASSERT_TRUE(typeless);
  EXPECT_EQ(typeless->body, "{}");
  EXPECT_FALSE(typeless->has_header("Content-Type")) << "a body scripted without a type goes without one";
}

TEST_F(LoopbackServerTest, KeepsAConnectionOpenForManyRequests) {
  server.addHandler([](const RecordedRequest&) { return std::optional(ScriptedReply::json(200, "{}")); });
  auto kept = client();
  kept->set_keep_alive(true);
  // Fifty stays far below kKeptAliveRequests, 1,000, so that limit does not close the connection
  // during the loop.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(kept->Get("/again")) << i;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 50u);
  for (const auto& request : requests) EXPECT_EQ(request.remotePort, requests.front().remotePort);
  // Zero is the field's default, so without this check ports that were never filled in would also
  // compare equal.
  EXPECT_NE(requests.front().remotePort, 0);
}

TEST_F(LoopbackServerTest, StoppingEndsAStallInsteadOfWaitingForIt) {
  std::optional<LoopbackServer> stalling(std::in_place, certificates);
  ScriptedReply stalled = ScriptedReply::json(200, "{}");
  stalled.stallBeforeHead = 10min;
  stalling->enqueue(stalled);
  // The port is copied into the lambda, so the thread does not touch `stalling` while reset()
  // destroys it.
  std::jthread waiting([this, port = stalling->port()] { (void)client(port)->Get("/stalled"); });
  // The request is recorded before the stall starts, so this returns while the reply is still held
  // back.
  ASSERT_TRUE(stalling->waitForRequests(1, 30s));
  EXPECT_FALSE(stalling->waitForRequests(2, 10ms));
  stalling.reset();  // returns although the stall has ten minutes to go
}

}  // namespace
}  // namespace vantrel::loopback
