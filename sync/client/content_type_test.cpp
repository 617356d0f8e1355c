/*
 * Pins down which Content-Type values count as JSON, then the two functions that throw. The
 * verdicts are checked as a table of header values, the refusals by the error they raise. No
 * network or client is involved.
 */
#include "sync/client/content_type.h"

#include <gtest/gtest.h>

#include "sync/client/reply_errors.h"

namespace vantrel::http {
namespace {

TEST(ContentType, ReadsJSONOnlyFromJSONAbsentUnparsableOrWildcardTypes) {
  const std::pair<std::optional<std::string>, bool> rows[] = {
      {std::nullopt, true},
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON", true},
      {" Application/Json ;charset=\"x\"", true},
      {"*/*", true},
      {"application/*", true},
      {"text/*", true},
      {"", true},               // unparsable
      {"json", true},           // unparsable
      {"application/", true},   // unparsable
      {"a b/json", true},       // unparsable
      {"text/html", false},
      {"text/html; charset=utf-8", false},
      {"application/problem+json", false},
      {"application/jsonx", false},
      {"text/json", false},
      {"*/json", false},
  };
  for (const auto& [contentType, accepted] : rows) {
    // The value is printed on failure, as the line number is the same for every row.
    EXPECT_EQ(acceptsAsJSON(contentType), accepted) << contentType.value_or("(absent)");
  }
}

TEST(ContentType, RefusesAnotherMediaTypeNamingIt) {
  EXPECT_NO_THROW(requireJSONContentType({}));
  EXPECT_NO_THROW(requireJSONContentType({{"content-type", "Application/JSON"}}));
  // A try block rather than EXPECT_THROW, because the error's own fields are checked too.
  try {
    requireJSONContentType({{"Content-Type", "text/html"}});
    FAIL() << "text/html accepted";
  } catch (const UnexpectedContentTypeError& error) {
    EXPECT_EQ(error.received(), "text/html");
    EXPECT_EQ(error.domain(), kRuntimeErrorDomain);
  }
}

TEST(ContentType, ABodyIsRequiredButMayBeAnyBytes) {
  // A null body is missing; a present one is returned as it is, with no check that it is JSON.
  EXPECT_THROW(requireBody(nullptr), MissingBodyError);
  EXPECT_EQ(requireBody(makeBody("{}")), "{}");
}

}  // namespace
}  // namespace vantrel::http
