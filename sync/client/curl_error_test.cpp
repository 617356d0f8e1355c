/*
 * Checks the translation from libcurl results to URL errors as a table, then the debug text on its
 * own. Each row gives a result, an operating system error number and the expected code. No
 * transfer is run, so the rows need no network.
 */
#include "sync/client/curl_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantrel::http {
namespace {

TEST(URLErrorForCurlCode, MapsTransferFailuresToTheCodesCallersDecideBy) {
  struct Row {
    CURLcode code;
    long osErrno;
    URLError::Code expected;
  };
  // COULDNT_CONNECT appears three times because its outcome depends on the error number; the other
  // rows pass 0. The last two rows cover the fallback to unknown.
  const Row rows[] = {
      {CURLE_OPERATION_TIMEDOUT, 0, URLError::timedOut},
      {CURLE_COULDNT_RESOLVE_HOST, 0, URLError::cannotFindHost},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, URLError::cannotConnectToHost},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, URLError::notConnectedToInternet},
      {CURLE_COULDNT_CONNECT, ENETDOWN, URLError::notConnectedToInternet},
      {CURLE_GOT_NOTHING, 0, URLError::networkConnectionLost},
      {CURLE_SEND_ERROR, 0, URLError::networkConnectionLost},
      {CURLE_RECV_ERROR, 0, URLError::networkConnectionLost},
      {CURLE_PARTIAL_FILE, 0, URLError::networkConnectionLost},
      {CURLE_HTTP2, 0, URLError::networkConnectionLost},
      {CURLE_HTTP2_STREAM, 0, URLError::networkConnectionLost},
      {CURLE_SSL_CONNECT_ERROR, 0, URLError::secureConnectionFailed},
      {CURLE_PEER_FAILED_VERIFICATION, 0, URLError::secureConnectionFailed},
      {CURLE_SSL_CACERT_BADFILE, 0, URLError::secureConnectionFailed},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, URLError::unsupportedURL},
      {CURLE_URL_MALFORMAT, 0, URLError::badURL},
      {CURLE_WEIRD_SERVER_REPLY, 0, URLError::badServerResponse},
      {CURLE_OUT_OF_MEMORY, 0, URLError::unknown},
      {CURLE_ABORTED_BY_CALLBACK, 0, URLError::unknown},
  };
  for (const auto& row : rows) {
    const URLError error = urlErrorFor(row.code, row.osErrno, "");
    // curl_easy_strerror names the failing row's result in the test output.
    EXPECT_EQ(error.urlCode(), row.expected) << curl_easy_strerror(row.code);
    EXPECT_EQ(error.domain(), "NSURLErrorDomain");
  }
  // The detail must come through unchanged, and an empty one must leave no entry at all, so a
  // reader can tell by the key whether libcurl said anything.
  EXPECT_EQ(urlErrorFor(CURLE_COULDNT_CONNECT, ECONNREFUSED, "Connection refused")
                .userInfo()
                .at("NSDebugDescription"),
            "Connection refused");
  EXPECT_TRUE(urlErrorFor(CURLE_COULDNT_CONNECT, 0, "").userInfo().empty());
}

}  // namespace
}  // namespace vantrel::http
