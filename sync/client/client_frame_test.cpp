// What all operations share: the accept list, reply handling by content type
// and body, the output accessors, and how failures reach the caller.
#include <gtest/gtest.h>

#include <functional>

#include "sync/client/api_authorization.h"
#include "sync/client/client.h"
#include "sync/client/client_test_support.h"
#include "sync/client/fake_transport.h"
#include "sync/foundation/decoding_error.h"
#include "sync/foundation/sync_error.h"

namespace vantrel {
namespace {

using namespace vantrel::testing;
namespace Op = Operations;

// Qualities are whole thousandths: 500 renders as 0.500 and 7 as 0.007, padded to three digits. At
// 1000 the q parameter is left out, as in the text/plain row. Each list goes through a real
// serializer and is read back from the "Accept" field.
TEST(AcceptList, RendersEachEntryWithItsQualityJoinedByCommas) {
  const auto json = AcceptableContentType::json();
  const std::pair<AcceptList, std::string> rows[] = {
      {defaultAcceptList(), "application/json"},
      {{{json, 500}}, "application/json; q=0.500"},
      {{{json, 0}}, "application/json; q=0.000"},
      {{{json, 7}}, "application/json; q=0.007"},
      {{{AcceptableContentType::other("text/plain"), 1000}, {json, 250}}, "text/plain, application/json; q=0.250"},
  };
  for (const auto& [list, rendered] : rows) {
    EXPECT_EQ(Client::serializeGetIdentity({{list}}).request.headers.get("Accept"), rendered);
  }
  // 1001 is just past the top of the range, and rendering the request refuses it.
  EXPECT_THROW(Client::serializeGetIdentity({{{{json, 1001}}}}), std::invalid_argument);
}

// A value that matches the known type in any case is turned into its lower-case form, which is why
// comparing raw values is enough. A type that isn't known keeps its spelling, as "Text/HTML" does.
TEST(AcceptableContentType, IsJSONForAnyCaseOfItsRawValueAndComparesByRawValue) {
  const AcceptableContentType upper("APPLICATION/JSON");
  EXPECT_TRUE(upper.isJSON());
  EXPECT_EQ(upper.rawValue(), "application/json");
  EXPECT_EQ(upper, AcceptableContentType::json());
  // Naming the known type through other() gives a value equal to json(), so callers can't end up
  // with two distinct forms of JSON.
  EXPECT_EQ(AcceptableContentType::other("application/json"), AcceptableContentType::json());
  const AcceptableContentType html("Text/HTML");
  EXPECT_FALSE(html.isJSON());
  EXPECT_EQ(html.rawValue(), "Text/HTML");
  EXPECT_EQ(AcceptableContentType::allCases(), std::vector{AcceptableContentType::json()});
}

// One reply to getIdentity: its output's case, or the error it fails with.
std::string outcomeOf(int status, std::optional<std::string> contentType, http::Body body) {
  http::HeaderFields headers;
  // Without a value the field is left off altogether, which is how the rows with no content type
  // are made.
  if (contentType) headers.set("Content-Type", *contentType);
  try {
    return caseName(Client::deserializeGetIdentity({status, headers}, body));
  } catch (const Error& error) {
    // This must run inside the handler, as std::current_exception() is null outside it. The result
    // reads as the domain, a space and the code, the form the expected strings below use. An
    // exception that isn't an Error passes through and fails the test.
    return describeError(std::current_exception()).domain + " " + std::to_string(error.code());
  }
}

// The rows pin the order of the checks. The status is looked at first, so 402 with HTML is simply
// undocumented. For a documented status the content type comes next, then whether there is a body,
// and decoding is last: HTML with a null body gives code 2, not code 3. A missing or unparsable
// content type counts as JSON, and so do the wildcards, but application/problem+json doesn't.
TEST(ClientReplies, ReadsOnlyJSONBodiesAndLeavesUndocumentedRepliesUnread) {
  const auto identity = http::makeBody(kIdentityJSON);
  const auto garbage = http::makeBody("<html>");
  const std::string contentTypeError = "VantrelHTTP.RuntimeError 2";
  const std::string missingBody = "VantrelHTTP.RuntimeError 3";
  const std::string decodingError = "NSCocoaErrorDomain 4864";
  struct Row {
    int status;
    std::optional<std::string> contentType;
    http::Body body;
    std::string outcome;
  };
  const Row rows[] = {
      {200, std::nullopt, identity, "ok"},
      {200, "application/json; charset=utf-8", identity, "ok"},
      {200, "APPLICATION/JSON", identity, "ok"},
      {200, "*/*", identity, "ok"},
      {200, "application/*", identity, "ok"},
      {200, "not a media type", identity, "ok"},
      {200, "text/html", garbage, contentTypeError},  // refused before the body is read
      {200, "text/html", nullptr, contentTypeError},
      {200, "application/problem+json", identity, contentTypeError},
      {200, "application/json", nullptr, missingBody},
      {200, "application/json", garbage, decodingError},
      {404, "application/json", http::makeBody(errorJSON("not_found")), "notFound"},
      {404, "text/html", garbage, contentTypeError},
      {404, "application/json", nullptr, missingBody},
      {402, "text/html", garbage, "undocumented(402)"},
      {201, "application/json", identity, "undocumented(201)"},
      {204, std::nullopt, nullptr, "undocumented(204)"},
  };
  for (const Row& row : rows) {
    // The status and content type are printed on a mismatch, since the outcome alone wouldn't tell
    // which row failed.
    EXPECT_EQ(outcomeOf(row.status, row.contentType, row.body), row.outcome)
        << row.status << " " << row.contentType.value_or("(none)");
  }
}

// The deserializers are called directly on hand-made replies, with no transport or middleware. An
// empty header list is enough for a JSON body, because a reply without a content type is read as
// JSON.
TEST(ClientReplies, CasesCarryTheirRecordsAndUndocumentedKeepsTheReplyItself) {
  const auto errorBody = http::makeBody(errorJSON("name_collision"));
  const auto conflict = Client::deserializeCreateFolder({409, {}}, errorBody);
  EXPECT_EQ(conflict.conflict().body.json.code, Components::Schemas::_Error::codePayload::name_collision);
  EXPECT_EQ(conflict.conflict().body.json.message, "ignored");

  const auto item = Client::deserializeGetItem({200, {}}, http::makeBody(kItemJSON));
  EXPECT_EQ(item.ok().body.json.id, "i1");

  const http::HeaderFields headers{{"X-Request-Id", "r1"}};
  const auto body = http::makeBody("{}");
  const auto undocumented = Client::deserializeGetItem({500, headers}, body);
  // getItem documents no 500, so the output holds the Undocumented alternative. std::get throws if
  // it holds another one, which fails the test here.
  const auto& held = std::get<Op::getItem::Output::Undocumented>(undocumented.value());
  EXPECT_EQ(held.statusCode, 500);
  EXPECT_EQ(held.rawReply.headerFields, headers);
  // The pointers are compared, not the bytes: the output shares the buffer it was given.
  EXPECT_EQ(held.rawReply.body.get(), body.get());
  // The body counts by identity: equal bytes in another buffer differ.
  EXPECT_EQ(undocumented, Client::deserializeGetItem({500, headers}, body));
  EXPECT_FALSE(undocumented == Client::deserializeGetItem({500, headers}, http::makeBody("{}")));
}

TEST(ClientReplies, AnAccessorOnAnotherCaseThrowsNamingItself) {
  // Runs one accessor that has to throw. Returning normally is recorded as a failure, and an
  // exception of another type leaves the lambda and fails the test. The error must also carry the
  // output, so a caller can still see what did arrive.
  const auto expectUnexpected = [](const std::function<void()>& read, const std::string& expectedCase) {
    try {
      read();
      ADD_FAILURE() << "no error for " << expectedCase;
    } catch (const http::UnexpectedStatusError& error) {
      EXPECT_EQ(error.expectedCase(), expectedCase);
      EXPECT_TRUE(error.output().has_value());
    }
  };
  // 409 isn't documented for getIdentity, so the body "x" is never parsed, although it isn't JSON.
  // Both accessors then have to refuse the output.
  const auto undocumented = Client::deserializeGetIdentity({409, {}}, http::makeBody("x"));
  expectUnexpected([&] { undocumented.ok(); }, "ok");
  expectUnexpected([&] { undocumented.notFound(); }, "notFound");
  // From here on the outputs are valid "ok" ones, and each is asked for an error case that its
  // operation documents but this reply didn't produce.
  const auto trashed = Client::deserializeTrashItem({200, {}}, http::makeBody(kItemJSON));
  expectUnexpected([&] { trashed.conflict(); }, "conflict");
  const auto changes = Client::deserializeGetChanges({200, {}}, http::makeBody(kChangePageJSON));
  expectUnexpected([&] { changes.gone(); }, "gone");
  const auto finalized = Client::deserializeFinalizeUpload({200, {}}, http::makeBody(kItemJSON));
  expectUnexpected([&] { finalized.unprocessableContent(); }, "unprocessableContent");
  // The accessor that matches still works on the same output after another one has thrown.
  EXPECT_EQ(finalized.ok().body.json.name, "a.txt");
}

// Two calls go through the whole client and fail at different stages: the first on a 403, the
// second on a reply that can't be decoded.
TEST(ClientCalls, EveryFailureReachesTheCallerOnceWrappedWithTheOperationAndNoCredential) {
  const auto transport = std::make_shared<http::FakeTransport>();
  const Client client("https://api.vantrel.test/v1/", transport,
                      {std::make_shared<APIAuthorization>([](const auto&, std::stop_token) { return "secret"; })});
  // Replies are used in the order they are queued, so the 403 belongs to the first call below and
  // the HTML reply to the second.
  transport->enqueue(403);
  transport->enqueue(200, {{"Content-Type", "text/html"}}, "<html>");
  const Op::getItem::Input input{.path = {"w", "i"}};

  try {
    client.getItem(input, {});
    ADD_FAILURE() << "a 403 passed";
  } catch (const http::ClientError& error) {
    EXPECT_EQ(error.operationId(), "getItem");
    // The stage is middleware, not deserializer: the 403 is turned into an error before the reply
    // gets to deserializeGetItem, which would have made it the "forbidden" output.
    EXPECT_EQ(error.stage(), http::ClientError::Stage::middleware);
    // std::any_cast needs the exact stored type, so this also checks that the input is kept as
    // getItem's own Input.
    EXPECT_EQ(std::any_cast<Op::getItem::Input>(error.input()), input);
    // The request as rendered, before the middleware added the token.
    EXPECT_EQ(error.request()->pathAndQuery, "/workspaces/w/items/i");
    // The cause's text has to show up in the wrapper's description, as describe() appends it.
    EXPECT_NE(describeError(std::current_exception()).description.find("Sync failed (forbidden)."), std::string::npos);
    // Redaction would leave the field in place with another value. Its absence shows that the kept
    // request never had the token at all.
    EXPECT_FALSE(error.request()->headers.contains("Authorization"));
    try {
      // A single rethrow has to land on the SyncError. If the error had been wrapped twice, a
      // ClientError would come out here instead.
      std::rethrow_exception(error.underlying());
    } catch (const SyncError& cause) {
      EXPECT_EQ(cause, SyncError::api(403, SyncError::ServiceCode::forbidden, "Sync failed (forbidden)."));
    }
  }
  try {
    client.getItem(input, {});
    ADD_FAILURE() << "an HTML reply was decoded";
  } catch (const http::ClientError& error) {
    EXPECT_EQ(error.stage(), http::ClientError::Stage::deserializer);
    // The reply is kept with its status because the middlewares had let it through before decoding
    // failed.
    EXPECT_EQ(error.response()->status, 200);
    EXPECT_THROW(std::rethrow_exception(error.underlying()), http::UnexpectedContentTypeError);
  }
  // A server URL ending in "/" is kept as given and joined without "//".
  EXPECT_EQ(client.runtime().serverURL(), "https://api.vantrel.test/v1/");
  EXPECT_EQ(transport->sent().front().url, "https://api.vantrel.test/v1/workspaces/w/items/i");
}

}  // namespace
}  // namespace vantrel
