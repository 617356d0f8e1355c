/*
 * Posts one report's JSON through a transport made for each call over the shared session, and
 * returns the reply's status uninterpreted, leaving the caller to decide whether the report counts
 * as delivered.
 */
#include "VantrelFileProvider/crash_report_uploader.h"

#include <utility>

#include "sync/client/curl_transport.h"

namespace vantrel {

HttpsEventUploader::HttpsEventUploader(std::shared_ptr<const http::CurlSession> session)
    : session_(std::move(session)) {}

int HttpsEventUploader::send(const std::string& destination, const std::string& body, std::stop_token stop) {
  http::Request request;
  request.method = http::Method::POST;
  request.headers.set("Content-Type", "application/json");
  const http::Reply reply =
      http::CurlTransport(session_).send(request, http::makeBody(body), destination, "crashReport", stop);
  return reply.response.status;
}

}  // namespace vantrel
