// The transport of crash reports: an https POST of each report's JSON over a
// session of the sync library's HTTP runtime (verified TLS, https only, no
// redirects, no cookies).
#pragma once

#include <memory>

#include "platform/crashreport/event_uploader.h"
#include "sync/client/curl_session.h"

namespace vantrel {

class HttpsEventUploader final : public crashreport::EventUploader {
 public:
  // `session` must not be null.
  explicit HttpsEventUploader(std::shared_ptr<const http::CurlSession> session);

  // POSTs `body` with "Content-Type: application/json" to `destination`
  // exactly as given; the reply body is read and dropped. Throws as the
  // transport does (URLError, CancellationError); a destination that is not
  // an https URL is refused by the session (URLError unsupportedURL).
  int send(const std::string& destination, const std::string& body, std::stop_token stop) override;

 private:
  std::shared_ptr<const http::CurlSession> session_;
};

}  // namespace vantrel
