// Helpers shared by the record tests: key lists, round trips, error capture.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sync/foundation/json_coding.h"
#include "sync/foundation/schemas_items.h"

namespace vantrel::testing {

// The keys of an encoded object, in written order.
inline std::vector<std::string> keysOf(const json::OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Writes `value` as text, reads it back and expects an equal value with the
// same hash.
template <class T>
void expectRoundTrip(const T& value) {
  const std::string text = json::encodeText(value);
  SCOPED_TRACE(text);
  const T back = json::decode<T>(text);
  EXPECT_TRUE(json::equal(back, value));
  EXPECT_EQ(json::hashValue(back), json::hashValue(value));
  EXPECT_EQ(json::encodeText(back), text);
}

// Every text an error carries: its description and user info, then its
// underlying error's, all the way down (what a log of the chain could show).
inline std::string everyText(const ErrorView& error) {
  std::string text = error.description;
  for (const auto& [key, value] : error.userInfo) text += "\n" + key + ": " + value;
  if (error.underlying) text += "\n" + everyText(*error.underlying);
  return text;
}

// The DecodingError that `read` throws; fails the test when it throws none.
inline DecodingError decodingErrorOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const DecodingError& error) {
    return error;
  }
  ADD_FAILURE() << "no DecodingError was thrown";
  return DecodingError(DecodingError::Kind::dataCorrupted, {}, "none");
}

// The DecodingError of reading `text` as T.
template <class T>
DecodingError decodingErrorOf(const std::string& text) {
  return decodingErrorOf([&] { json::decode<T>(text); });
}

// An item with every field present.
inline Components::Schemas::Item fullItem() {
  return {"i-1", "p-1", "Report.pdf", Components::Schemas::Item::kindPayload::file, 7, true, "t-1", 5, "cv-1", 2048};
}

// An item with only its required fields.
inline Components::Schemas::Item minimalItem() {
  return {.id = "i-2", .name = "Docs", .kind = Components::Schemas::Item::kindPayload::folder, .metadataVersion = 1};
}

}  // namespace vantrel::testing
