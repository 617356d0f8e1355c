/*
 * Translates the result of a failed libcurl transfer into the URLError that callers branch on. A
 * switch picks the code, with the operating system's error number as a second input for failed
 * connects, and libcurl's message is attached as debug text. Nothing is stored between calls.
 */
#include "sync/client/curl_error.h"

#include <cerrno>
#include <map>

namespace vantrel::http {

namespace {

URLError::Code codeFor(CURLcode code, long osErrno) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return URLError::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return URLError::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      // The only case that looks at osErrno: ENETUNREACH means this machine has no route, while
      // ECONNREFUSED means the host was reached and said no.
      return (osErrno == ENETUNREACH || osErrno == ENETDOWN) ? URLError::notConnectedToInternet
                                                             : URLError::cannotConnectToHost;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return URLError::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return URLError::secureConnectionFailed;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLError::unsupportedURL;
    case CURLE_URL_MALFORMAT:
      return URLError::badURL;
    case CURLE_WEIRD_SERVER_REPLY:
      return URLError::badServerResponse;
    // Running out of memory and an abort by a callback end here, as does any result without a case
    // above.
    default:
      return URLError::unknown;
  }
}

}  // namespace

URLError urlErrorFor(CURLcode code, long osErrno, const std::string& detail) {
  std::map<std::string, std::string> userInfo;
  // With no detail the key is left out altogether, so userInfo is empty rather than holding an
  // empty text.
  if (!detail.empty()) userInfo["NSDebugDescription"] = detail;
  return URLError(codeFor(code, osErrno), {}, std::move(userInfo));
}

}  // namespace vantrel::http
