/*
 * Checks that a URLError held as a plain exception_ptr still gives its domain, code, text and user
 * info through describeError, and that the listed codes all have a standard text.
 */
#include "platform/base/url_error.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(URLError, IsSeenInTheURLDomainWithThePlatformCode) {
  std::exception_ptr thrown;
  try {
    // The {} is an empty description, so the constructor puts in the standard text expected below.
    throw URLError(URLError::timedOut, {}, {{"NSDebugDescription", "stalled"}});
  } catch (...) {
    thrown = std::current_exception();
  }
  const ErrorView view = describeError(thrown);
  EXPECT_EQ(view.domain, "NSURLErrorDomain");
  EXPECT_EQ(view.code, -1001);
  EXPECT_EQ(view.description, "The request timed out.");
  EXPECT_EQ(view.userInfo.at("NSDebugDescription"), "stalled");
  EXPECT_FALSE(isCancellation(thrown)) << "a URL error is never the cancellation error";
}

TEST(URLError, KeepsAGivenDescriptionAndNamesEveryCode) {
  EXPECT_EQ(URLError(URLError::cannotConnectToHost, "refused").description(), "refused");
  EXPECT_EQ(URLError(URLError::cannotConnectToHost).urlCode(), URLError::cannotConnectToHost);
  // The list is written by hand: a code added to the enum is tested only once it is added here
  // too.
  for (auto code : {URLError::unknown, URLError::cancelled, URLError::badURL, URLError::timedOut,
                    URLError::unsupportedURL, URLError::cannotFindHost, URLError::cannotConnectToHost,
                    URLError::networkConnectionLost, URLError::dnsLookupFailed,
                    URLError::notConnectedToInternet, URLError::badServerResponse,
                    URLError::secureConnectionFailed}) {
    EXPECT_FALSE(URLError(code).description().empty()) << code;
  }
  // A timedOut case lost from the switch would fall back to the unknown text, which the non-empty
  // check above would let pass.
  EXPECT_NE(URLError::standardDescription(URLError::timedOut),
            URLError::standardDescription(URLError::unknown));
}

}  // namespace
}  // namespace vantrel
