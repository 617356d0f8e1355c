/*
 * Pins how the service's error body is read, written, compared and hashed, and how the per-status
 * replies wrap it. The code enum is checked on its own first, since reading a body relies on its
 * raw texts. Decoding is then tried on one good body and a table of refused ones, and the
 * remaining tests build values directly and compare them. The tests share no state and can run in
 * any order.
 */
#include "sync/foundation/schemas_error.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "sync/foundation/responses.h"

namespace vantrel::Components {
namespace {

using Schemas::_Error;
using Code = _Error::codePayload;

TEST(ErrorBody, CodesListInFixedOrderAndConvertExactly) {
  const auto cases = json::allCases<Code>();
  ASSERT_EQ(cases.size(), 15u);
  EXPECT_EQ(cases[0], Code::invalid_request);
  EXPECT_EQ(cases[2], Code::forbidden);
  EXPECT_EQ(cases[14], Code::temporary_failure);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The numeric value must equal the list position, so a code inserted in the middle or moved
    // fails here; position 2, for example, must stay "forbidden" in both directions.
    EXPECT_EQ(static_cast<std::size_t>(cases[i]), i);
    EXPECT_EQ(json::fromRawValue<Code>(json::rawValue(cases[i])), cases[i]);
  }
  EXPECT_EQ(json::rawValue(Code::idempotency_mismatch), "idempotency_mismatch");
  // Lookup is by exact text: neither the capital letter nor the trailing space is forgiven, and a
  // miss gives nullopt, not an exception.
  EXPECT_EQ(json::fromRawValue<Code>("Forbidden"), std::nullopt);
  EXPECT_EQ(json::fromRawValue<Code>("forbidden "), std::nullopt);
}

TEST(ErrorBody, DecodesOnlyExactBodies) {
  const _Error forbidden = json::decode<_Error>(R"({"code":"forbidden","message":"No."})");
  EXPECT_EQ(forbidden.code, Code::forbidden);
  EXPECT_EQ(static_cast<int>(forbidden.code), 2);
  EXPECT_EQ(forbidden.message, "No.");

  struct Row {
    const char* body;
    DecodingError::Kind kind;
    const char* path;
  };
  // An unknown code text is dataCorrupted, a number in place of text is typeMismatch, an absent
  // key is keyNotFound and a null in a required field is valueNotFound. The path names the
  // offending key, even a surplus one such as detail, and is empty when the whole document is at
  // fault: an array, or text that ends before its closing brace.
  const Row refusals[] = {
      {R"({"code":"Forbidden","message":"No."})", DecodingError::Kind::dataCorrupted, "code"},
      {R"({"code":"teapot","message":"No."})", DecodingError::Kind::dataCorrupted, "code"},
      {R"({"code":7,"message":"No."})", DecodingError::Kind::typeMismatch, "code"},
      {R"({"message":"No."})", DecodingError::Kind::keyNotFound, "code"},
      {R"({"code":"forbidden"})", DecodingError::Kind::keyNotFound, "message"},
      {R"({"code":"forbidden","message":null})", DecodingError::Kind::valueNotFound, "message"},
      {R"({"code":"forbidden","message":"No.","detail":"x"})", DecodingError::Kind::dataCorrupted, "detail"},
      {R"(["forbidden","No."])", DecodingError::Kind::typeMismatch, ""},
      {R"({"code":"forbidden","message":"No.")", DecodingError::Kind::dataCorrupted, ""},
  };
  for (const Row& row : refusals) {
    SCOPED_TRACE(row.body);
    try {
      json::decode<_Error>(row.body);
      // ADD_FAILURE does not leave the loop, so the rows after a wrongly accepted body still run.
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), row.kind) << kindName(error.kind());
      EXPECT_EQ(codingPathText(error.codingPath()), row.path);
      EXPECT_EQ(error.domain(), kCocoaErrorDomain);
      EXPECT_EQ(error.code(), CocoaError::coderReadCorrupt);
    }
  }
}

TEST(ErrorBody, RoundTripsAndHashesByValue) {
  const _Error body{Code::temporary_failure, "Try again."};
  EXPECT_EQ(json::encodeText(body), R"({"code":"temporary_failure","message":"Try again."})");
  EXPECT_EQ(json::decode<_Error>(json::encodeText(body)), body);
  // The code is the same, so only the message can make these differ.
  EXPECT_NE(body, (_Error{Code::temporary_failure, "Later."}));
  EXPECT_EQ(std::hash<_Error>{}(body), std::hash<_Error>{}(_Error{Code::temporary_failure, "Try again."}));
}

TEST(ErrorResponses, CarryTheBodyAndCompareByIt) {
  const _Error body{Code::not_found, "Gone."};
  const Responses::E404 reply{Responses::E404::Body{body}};
  EXPECT_EQ(reply.body.json, body);
  EXPECT_EQ(reply, (Responses::E404{{body}}));
  EXPECT_NE(reply, (Responses::E404{{_Error{Code::not_found, "Elsewhere."}}}));
  // Equal replies collapse to one element only if the hash and the equality of a reply agree.
  std::unordered_set<Responses::E503> replies{Responses::E503{{body}}, Responses::E503{{body}}};
  EXPECT_EQ(replies.size(), 1u);
  // The status lives in the type alone; replies with equal bodies but different statuses are still
  // unrelated types.
  static_assert(!std::is_same_v<Responses::E400, Responses::E401>);
}

}  // namespace
}  // namespace vantrel::Components
