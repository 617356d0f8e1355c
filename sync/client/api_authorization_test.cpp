/*
 * Runs APIAuthorization::intercept() without a network, against a token source and a `next` that
 * are both lambdas. Exchange scripts the replies and tokens and records what the middleware asked
 * for and sent; the table test and the two tests on request contents use it. The last two tests
 * build their own lambdas, because there the source or `next` has to throw, or must not be reached
 * at all.
 */
#include "sync/client/api_authorization.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <stdexcept>

#include "platform/base/url_error.h"
#include "sync/client/client_test_support.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using testing::errorJSON;
using Code = SyncError::ServiceCode;
using Tokens = std::vector<std::optional<std::string>>;

// A body of none reaches the middleware as a null body, while a string, even an empty one, goes
// through makeBody().
struct ScriptedReply {
  int status;
  std::optional<std::string> body;
};

// One run of the middleware against a scripted `next`.
struct Exchange {
  // Taken from the front, one per send. The tests fill this struct by position, replies first and
  // tokens second, so the order of these two fields matters.
  std::deque<ScriptedReply> replies;
  // The first call gets "t1" and the call after a 401 gets "t2". A third call would make at()
  // throw std::out_of_range, which no test here expects.
  std::vector<std::string> tokensHandedOut = {"t1", "t2"};

  Tokens tokenCalls{};  // what the token source was asked with
  std::vector<http::Request> sent{};
  std::vector<http::Body> sentBodies{};

  http::Reply run(http::Request request = {http::Method::POST, "/workspaces/w/folders", {}},
                  http::Body body = http::makeBody("{}")) {
    const APIAuthorization authorization([this](const std::optional<std::string>& rejected, std::stop_token) {
      // Recorded before the lookup, so size() - 1 is the index of the current call: 0 for the
      // first, 1 for the second.
      tokenCalls.push_back(rejected);
      return tokensHandedOut.at(tokenCalls.size() - 1);
    });
    const http::Next next = [this](const http::Request& r, const http::Body& b, const std::string& baseURL,
                                   std::stop_token) {
      EXPECT_EQ(baseURL, "https://h/v1");
      sent.push_back(r);
      sentBodies.push_back(b);
      // Copied out because pop_front() destroys the element. With the script used up, at(0) throws
      // std::out_of_range, so a send too many fails the test instead of reading an empty deque.
      ScriptedReply reply = replies.at(0);
      replies.pop_front();
      return http::Reply{{reply.status, {}}, reply.body ? http::makeBody(*reply.body) : nullptr};
    };
    return authorization.intercept(request, body, "https://h/v1", "createFolder", next, {});
  }
};

SyncError api(int status, Code code, const std::string& text) {
  return SyncError::api(status, code, "Sync failed (" + text + ").");
}

SyncError withoutError(int status) {
  return SyncError::invalidResponse("Sync returned HTTP " + std::to_string(status) + " without a Vantrel error.");
}

// A valid error body padded with spaces to exactly `size` bytes.
std::string paddedError(std::size_t size) {
  std::string body = errorJSON("invalid_request");
  // `size` must not be smaller than the unpadded body, or the unsigned subtraction wraps round.
  // JSON allows trailing spaces, so the padded text still decodes and only its length is put to
  // the test.
  body.append(size - body.size(), ' ');
  return body;
}

TEST(APIAuthorization, PassesOnly200AndMapsEveryOtherFinalReplyToASyncError) {
  struct Row {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::optional<SyncError> error;  // none: the last reply is returned
    Tokens tokenCalls;
  };
  // The expected arguments of the token source: none on the first call, then, after a 401, the
  // rejected "t1".
  const Tokens once = {std::nullopt};
  const Tokens refreshed = {std::nullopt, "t1"};
  // The rows pin down which source of the error wins. A body that decodes decides even under a
  // 201, while an extra key or an unknown code makes it unusable and leaves the choice to the
  // status. The last two rows sit on either side of the size limit: 65,536 bytes still yield
  // invalid_request, one more byte yields invalidResponse.
  const Row rows[] = {
      {"200", {{200, "{}"}}, std::nullopt, once},
      {"401 then 200", {{401, errorJSON("invalid_token")}, {200, "{}"}}, std::nullopt, refreshed},
      {"401 twice, valid body", {{401, std::nullopt}, {401, errorJSON("invalid_token")}}, SyncError::signInRequired(),
       refreshed},
      {"401 then 409", {{401, std::nullopt}, {409, errorJSON("stale_base")}}, api(409, Code::stale_base, "stale_base"),
       refreshed},
      {"503 with invalid_request", {{503, errorJSON("invalid_request")}},
       api(503, Code::invalid_request, "invalid_request"), once},
      {"201 with a body", {{201, errorJSON("not_found")}}, api(201, Code::not_found, "not_found"), once},
      {"403 extra key", {{403, R"({"code":"not_found","message":"m","detail":1})"}}, api(403, Code::forbidden, "forbidden"),
       once},
      {"403 unknown code", {{403, errorJSON("teapot")}}, api(403, Code::forbidden, "forbidden"), once},
      {"403 no body", {{403, std::nullopt}}, api(403, Code::forbidden, "forbidden"), once},
      {"503 no body", {{503, std::nullopt}}, api(503, Code::temporary_failure, "temporary_failure"), once},
      {"503 HTML", {{503, "<html>"}}, api(503, Code::temporary_failure, "temporary_failure"), once},
      {"500 empty", {{500, ""}}, withoutError(500), once},
      {"204", {{204, std::nullopt}}, withoutError(204), once},
      {"302", {{302, "moved"}}, withoutError(302), once},
      {"400 65,536 bytes", {{400, paddedError(65'536)}}, api(400, Code::invalid_request, "invalid_request"), once},
      {"400 65,537 bytes", {{400, paddedError(65'537)}}, withoutError(400), once},
  };
  for (const Row& row : rows) {
    // Built anew for each row, since a run uses up the replies and adds to the recorded calls.
    Exchange exchange{{row.replies.begin(), row.replies.end()}};
    try {
      const http::Reply reply = exchange.run();
      // Reached only when intercept() returned, so a row that expects an error fails here if
      // nothing was thrown.
      EXPECT_FALSE(row.error) << row.name;
      EXPECT_EQ(reply.response.status, 200) << row.name;
    } catch (const SyncError& error) {
      // ASSERT rather than EXPECT, because the next lines dereference row.error; a failure here
      // ends the whole test, later rows included.
      ASSERT_TRUE(row.error) << row.name << ": " << error.description();
      EXPECT_EQ(error, *row.error) << row.name << ": " << error.description();
      EXPECT_EQ(error.description(), row.error->description()) << row.name;
    }
    EXPECT_EQ(exchange.tokenCalls, row.tokenCalls) << row.name;
    // Each scripted reply must have been used: one send for most rows, two for those that start
    // with a 401.
    EXPECT_EQ(exchange.sent.size(), row.replies.size()) << row.name;
  }
}

TEST(APIAuthorization, TheResendIsTheSameRequestAndBodyWithTheFreshToken) {
  Exchange exchange{{{401, std::nullopt}, {200, "{}"}}};
  // The request already carries both fields the middleware sets, in other letter cases and with
  // other values, so the test can tell replacing from adding.
  const http::Request request{http::Method::POST,
                              "/workspaces/w/folders",
                              {{"Idempotency-Key", "k1"},
                               {"authorization", "Bearer stale"},
                               {"Accept", "application/json"},
                               {"VANTREL-SHARE-METADATA", "0"}}};
  const auto body = http::makeBody("{\"name\":\"a\"}");
  exchange.run(request, body);

  ASSERT_EQ(exchange.sent.size(), 2u);
  // Replaced in place, names compared without regard to case.
  const http::HeaderFields first = {{"Idempotency-Key", "k1"},
                                    {"Authorization", "Bearer t1"},
                                    {"Accept", "application/json"},
                                    {"Vantrel-Share-Metadata", "1"}};
  EXPECT_TRUE(exchange.sent[0].headers == first);
  EXPECT_EQ(exchange.sent[1].headers.get("Authorization"), "Bearer t2");
  // Still four fields after the second send: the fresh token took the place of "Bearer t1" and did
  // not become a second Authorization field.
  EXPECT_EQ(exchange.sent[1].headers.size(), 4u);
  EXPECT_EQ(exchange.sent[1].pathAndQuery, request.pathAndQuery);
  EXPECT_EQ(exchange.sentBodies[0], body);
  EXPECT_EQ(exchange.sentBodies[1], body);
}

TEST(APIAuthorization, AnEmptyTokenIsSentAsTheBareScheme) {
  // The second initializer replaces the default tokens with a single one, so asking the source
  // twice would throw.
  Exchange exchange{{{200, "{}"}}, {""}};
  exchange.run({http::Method::GET, "/me", {}}, nullptr);
  EXPECT_EQ(exchange.sent.at(0).headers.get("Authorization"), "Bearer ");
  EXPECT_EQ(exchange.sent.at(0).headers.get("Vantrel-Share-Metadata"), "1");
}

TEST(APIAuthorization, ErrorsOfTheTokenSourceAndOfNextPassUnchanged) {
  // Makes a `next` that notes each send and then throws `failure` or, when that is null, answers
  // 401. The 401 is what brings the middleware to its second token call. The note comes before the
  // throw, so failed sends are counted too.
  const auto next = [](std::vector<int>* sends, std::exception_ptr failure) -> http::Next {
    return [=](const http::Request&, const http::Body&, const std::string&, std::stop_token) {
      sends->push_back(1);
      if (failure) std::rethrow_exception(failure);
      return http::Reply{{401, {}}, nullptr};
    };
  };
  for (int failingCall : {1, 2}) {
    // The count is shared through a pointer because a lambda's captured copies are const in its
    // body, and copies of the source must all add to the same count.
    auto calls = std::make_shared<int>(0);
    const APIAuthorization authorization([calls, failingCall](const auto&, std::stop_token) -> std::string {
      if (++*calls == failingCall) throw SyncError::signInRequired();
      return "t";
    });
    std::vector<int> sends;
    EXPECT_THROW(authorization.intercept({}, nullptr, "https://h", "getIdentity", next(&sends, nullptr), {}),
                 SyncError);
    // A failure on call 1 comes before any send, giving 0; a failure on call 2 comes after the
    // first 401, giving 1.
    EXPECT_EQ(sends.size(), static_cast<std::size_t>(failingCall - 1)) << "the source failed on call " << failingCall;
  }

  const APIAuthorization authorization([](const auto&, std::stop_token) { return "t"; });
  std::vector<int> sends;
  try {
    authorization.intercept({}, nullptr, "https://h", "getIdentity",
                            next(&sends, std::make_exception_ptr(URLError(URLError::timedOut))), {});
    ADD_FAILURE() << "no error";
  } catch (const URLError& error) {
    // Caught as URLError with its code intact, so the middleware did not turn it into a SyncError.
    EXPECT_EQ(error.urlCode(), URLError::timedOut);
  }
  // Only a 401 reply leads to a second send; an error thrown by `next` does not.
  EXPECT_EQ(sends.size(), 1u);
}

// The line break has to be refused while the request is being built, before `next` runs; the flag
// shows that order. The last check covers a source with no callable, which the constructor itself
// rejects.
TEST(APIAuthorization, ATokenThatWouldAddAHeaderLineIsNeverSent) {
  const APIAuthorization authorization([](const auto&, std::stop_token) { return "t\r\nX-Evil: 1"; });
  bool sent = false;
  const http::Next next = [&](const http::Request&, const http::Body&, const std::string&, std::stop_token) {
    sent = true;
    return http::Reply{{200, {}}, nullptr};
  };
  EXPECT_THROW(authorization.intercept({}, nullptr, "https://h", "getIdentity", next, {}), std::invalid_argument);
  EXPECT_FALSE(sent);
  EXPECT_THROW(APIAuthorization(TokenSource{}), std::invalid_argument);
}

}  // namespace
}  // namespace vantrel
