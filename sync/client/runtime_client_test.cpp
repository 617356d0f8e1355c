/*
 * Runs RuntimeClient against a FakeTransport that plays back queued replies and errors and records
 * what was sent. Small middlewares tag, repeat or break the call, while render and statusOf act as
 * an operation's serializer and deserializer. Tests of failures mostly go through the fixture's
 * failure(), which hands back the ClientError for inspection.
 */
#include "sync/client/runtime_client.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/base/url_error.h"
#include "sync/client/fake_transport.h"

namespace vantrel::http {
namespace {

// Appends its name to a header, so the order of the chain shows on the wire.
class Tagging final : public Middleware {
 public:
  explicit Tagging(std::string tag) : tag_(std::move(tag)) {}
  Reply intercept(const Request& request, const Body& body, const std::string& baseURL,
                  std::string_view, const Next& next, std::stop_token stop) const override {
    Request tagged = request;
    // Adds to what earlier middlewares left: "" becomes "A", then "A" becomes "AB". The tag goes
    // on a copy, so a middleware that sends its request twice does not pile up tags.
    tagged.headers.set("X-Chain", request.headers.get("X-Chain").value_or("") + tag_);
    return next(tagged, body, baseURL, stop);
  }

 private:
  std::string tag_;
};

// Sends once, and once more when the first reply is 401.
class ResendOn401 final : public Middleware {
 public:
  Reply intercept(const Request& request, const Body& body, const std::string& baseURL,
                  std::string_view, const Next& next, std::stop_token stop) const override {
    Reply first = next(request, body, baseURL, stop);
    // The second reply is returned whatever its status, so there are at most two sends.
    return first.response.status == 401 ? next(request, body, baseURL, stop) : first;
  }
};

// Never calls next, so the transport is not reached. Holding an exception_ptr lets it throw an
// error of any type, a ready-made ClientError included.
class Throwing final : public Middleware {
 public:
  explicit Throwing(std::exception_ptr error) : error_(std::move(error)) {}
  Reply intercept(const Request&, const Body&, const std::string&, std::string_view, const Next&,
                  std::stop_token) const override {
    std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

// Must be copyable, because send stores a copy in a std::any for the ClientError.
struct Input {
  std::string path = "/me";
  bool failToRender = false;
};

RenderedRequest render(const Input& input) {
  // Thrown before a Request exists, so the resulting ClientError has none to carry.
  if (input.failToRender) throw std::runtime_error("cannot encode");
  // The Authorization value is there for the redaction test, which searches the error text for
  // "secret".
  Request request{Method::POST, input.path, {{"Accept", "application/json"}, {"Authorization", "Bearer secret"}}};
  return {request, makeBody("{\"a\":1}")};
}

int statusOf(const Response& response, const Body&) { return response.status; }

class RuntimeClientTest : public ::testing::Test {
 protected:
  RuntimeClient client(Middlewares middlewares = {}) const {
    return RuntimeClient("https://h/v1/", transport, std::move(middlewares));
  }

  // Runs one call that must fail and returns its ClientError.
  ClientError failure(const RuntimeClient& runtime, const Input& input = {},
                      std::function<int(const Response&, const Body&)> deserialize = statusOf) {
    try {
      runtime.send(input, "createFolder", render, deserialize, {});
    } catch (const ClientError& error) {
      return error;
    }
    ADD_FAILURE() << "no ClientError";
    // ADD_FAILURE only records the failure and goes on; the throw ends a function that has no
    // ClientError to return.
    throw std::logic_error("unreachable");
  }

  // Shared with the clients built from it, so a test can queue replies and read sent() after the
  // client has taken its copy.
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
};

TEST_F(RuntimeClientTest, RunsTheMiddlewaresInOrderThenTheTransportAndDecodesTheReply) {
  // Replies are used in queue order: the 401 answers the first send, the 200 the repeat.
  transport->enqueue(401);
  transport->enqueue(200, {{"Content-Type", "application/json"}}, "{}");
  // ResendOn401 stands between the tags, so a repeat passes through B again but not through A.
  // Both sends must still show "AB".
  const auto runtime = client({std::make_shared<Tagging>("A"), std::make_shared<ResendOn401>(),
                               std::make_shared<Tagging>("B")});

  const auto body = runtime.send(Input{"/workspaces/w/folders"}, "createFolder", render,
                                 [](const Response& response, const Body& reply) {
                                   // Only the reply that leaves the whole chain is deserialized,
                                   // so the 401 is never seen here.
                                   EXPECT_EQ(response.status, 200);
                                   return *reply;
                                 },
                                 {});
  EXPECT_EQ(body, "{}");
  const auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 2u) << "next may be called twice";
  for (const auto& one : sent) {
    // The base URL ends in a slash and the path starts with one; the joined URL must hold just
    // one.
    EXPECT_EQ(one.url, "https://h/v1/workspaces/w/folders");
    EXPECT_EQ(one.operationId, "createFolder");
    EXPECT_EQ(one.request.headers.get("X-Chain"), "AB");
    EXPECT_EQ(*one.body, "{\"a\":1}");
  }
}

// One row for each stage. What the error carries grows with progress: nothing rendered yet, then
// the request, then the reply head as well.
TEST_F(RuntimeClientTest, WrapsEveryFailureOnceWithItsStage) {
  const auto tokenSourceFailure = std::make_exception_ptr(std::runtime_error("token source failed"));
  const auto cannotDecode = [](const Response&, const Body&) -> int {
    throw std::runtime_error("cannot decode");
  };
  struct Row {
    const char* name;
    // Deferred, so that a row queues its reply or error just before its own call and leaves
    // nothing for another row.
    std::function<ClientError()> run;
    ClientError::Stage stage;
    bool hasRequest, hasResponse;
  };
  const Row rows[] = {
      {"serializer", [this] { return failure(client(), Input{"/x", true}); },
       ClientError::Stage::serializer, false, false},
      {"middleware",
       [&] { return failure(client({std::make_shared<Throwing>(tokenSourceFailure)})); },
       ClientError::Stage::middleware, true, false},
      {"transport",
       [this] {
         // The error passes back out through Tagging, yet the stage must stay transport and not
         // turn into middleware.
         transport->enqueueError(URLError(URLError::timedOut));
         return failure(client({std::make_shared<Tagging>("A")}));
       },
       ClientError::Stage::transport, true, false},
      {"deserializer",
       [&] {
         // The reply head is stored before the deserializer runs, so it is present although
         // decoding fails.
         transport->enqueue(200, {{"Content-Type", "text/html"}}, "<html>");
         return failure(client(), {}, cannotDecode);
       },
       ClientError::Stage::deserializer, true, true},
  };
  for (const auto& row : rows) {
    const ClientError error = row.run();
    EXPECT_EQ(error.stage(), row.stage) << row.name;
    EXPECT_EQ(error.operationId(), "createFolder") << row.name;
    EXPECT_EQ(error.request().has_value(), row.hasRequest) << row.name;
    EXPECT_EQ(error.response().has_value(), row.hasResponse) << row.name;
    // The pointer form of any_cast gives null on a type mismatch instead of throwing; it shows
    // that the input kept its own type.
    EXPECT_NE(std::any_cast<Input>(&error.input()), nullptr) << row.name;
    EXPECT_TRUE(error.underlying()) << row.name;
  }
  // One level down is the transport's own URL error.
  transport->enqueueError(URLError(URLError::timedOut));
  const ClientError wrapped = failure(client());
  EXPECT_EQ(describeError(wrapped.underlying()).domain, "NSURLErrorDomain");
  EXPECT_EQ(describeError(wrapped.underlying()).code, URLError::timedOut);
}

// The inner error names another operation and stage than this call would give, "createFolder" and
// middleware. Finding its own values afterwards proves that it was passed on and not rebuilt.
TEST_F(RuntimeClientTest, NeverWrapsAClientErrorTwice) {
  const auto inner = std::make_exception_ptr(
      ClientError("getIdentity", ClientError::Stage::transport, {}, std::nullopt, std::nullopt,
                  std::make_exception_ptr(URLError(URLError::networkConnectionLost))));
  const ClientError error = failure(client({std::make_shared<Throwing>(inner)}));
  EXPECT_EQ(error.operationId(), "getIdentity");
  EXPECT_EQ(error.stage(), ClientError::Stage::transport);
  EXPECT_EQ(describeError(error.underlying()).code, URLError::networkConnectionLost);
}

TEST_F(RuntimeClientTest, TheRequestAClientErrorCarriesHasItsCredentialRedacted) {
  transport->enqueueError(URLError(URLError::cannotConnectToHost));
  const ClientError error = failure(client());
  ASSERT_TRUE(error.request().has_value());
  EXPECT_EQ(error.request()->headers.get("Authorization"), "<redacted>");
  // Other headers must survive, so the redaction may not simply drop or blank them all.
  EXPECT_EQ(error.request()->headers.get("Accept"), "application/json");
  const ErrorView view = describeError(std::make_exception_ptr(error));
  EXPECT_EQ(view.domain, kClientErrorDomain);
  EXPECT_EQ(view.description.find("secret"), std::string::npos);
  EXPECT_EQ(view.underlying->code, URLError::cannotConnectToHost);
}

TEST_F(RuntimeClientTest, AStopRequestedBeforeSendingEndsTheCallWrapped) {
  std::stop_source stop;
  stop.request_stop();
  // Queued so that a call that ignored the stop would succeed and run into FAIL().
  transport->enqueue(200, {}, "{}");
  try {
    client().send(Input{}, "getIdentity", render, statusOf, stop.get_token());
    FAIL() << "sent despite the stop";
  } catch (const ClientError& error) {
    EXPECT_TRUE(isCancellation(error.underlying()));
  }
  EXPECT_TRUE(transport->sent().empty());
}

}  // namespace
}  // namespace vantrel::http
