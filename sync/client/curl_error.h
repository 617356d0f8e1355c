// How a failed libcurl transfer is reported: the URL error callers decide by.
#pragma once

#include <curl/curl.h>

#include <string>

#include "platform/base/url_error.h"

namespace vantrel::http {

// The URL error for a transfer that ended with `code` (not CURLE_OK).
// `osErrno` is CURLINFO_OS_ERRNO of the handle, `detail` libcurl's own
// message (kept as user info "NSDebugDescription" when not empty).
//   OPERATION_TIMEDOUT -> timedOut
//   COULDNT_RESOLVE_HOST / _PROXY -> cannotFindHost
//   COULDNT_CONNECT -> notConnectedToInternet when the network is unreachable
//     or down (ENETUNREACH, ENETDOWN), else cannotConnectToHost
//   GOT_NOTHING, SEND_ERROR, RECV_ERROR, PARTIAL_FILE, HTTP2, HTTP2_STREAM
//     -> networkConnectionLost
//   TLS handshake, certificate and CA failures -> secureConnectionFailed
//   UNSUPPORTED_PROTOCOL -> unsupportedURL; URL_MALFORMAT -> badURL
//   WEIRD_SERVER_REPLY -> badServerResponse
//   anything else -> unknown
// Cancellation is not mapped here: the session throws CancellationError.
URLError urlErrorFor(CURLcode code, long osErrno, const std::string& detail);

}  // namespace vantrel::http
