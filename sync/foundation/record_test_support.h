// Fixture and failure tables for the tests of the request, reply and
// transfer records.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>

#include "sync/foundation/decoding_error.h"
#include "sync/foundation/json_coding.h"
#include "sync/foundation/json_test_support.h"

namespace vantrel::testing {

// `text` (compact, keys in declaration order) reads as `expected`, `expected`
// writes exactly `text`, and the value survives a round trip with its hash.
template <class T>
void expectFixture(const std::string& text, const T& expected) {
  SCOPED_TRACE(text);
  EXPECT_TRUE(json::equal(json::decode<T>(text), expected));
  EXPECT_EQ(json::encodeText(expected), text);
  expectRoundTrip(expected);
}

// One read that must fail: its kind, the coding path as text, and how many
// underlying errors it carries (2 for a union that matched neither alternative).
struct DecodeFailure {
  const char* what;
  std::function<void()> read;
  DecodingError::Kind kind;
  const char* path;
  std::size_t underlying = 0;
};

template <class T>
std::function<void()> reading(std::string text) {
  return [text = std::move(text)] { json::decode<T>(text); };
}

inline void expectFailures(std::initializer_list<DecodeFailure> rows) {
  for (const DecodeFailure& row : rows) {
    SCOPED_TRACE(row.what);
    const DecodingError error = decodingErrorOf(row.read);
    EXPECT_EQ(error.kind(), row.kind) << kindName(error.kind()) << ": " << error.debugDescription();
    EXPECT_EQ(codingPathText(error.codingPath()), row.path);
    EXPECT_EQ(error.underlyingErrors().size(), row.underlying);
  }
}

}  // namespace vantrel::testing
