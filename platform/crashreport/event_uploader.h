// EventUploader: the transport of crash reports.
#pragma once

#include <stop_token>
#include <string>

namespace vantrel::crashreport {

class EventUploader {
 public:
  virtual ~EventUploader() = default;

  // Sends one event's JSON text `body` to `destination` and returns the
  // reply's HTTP status, whatever it is. Throws CancellationError when `stop`
  // is requested, and another vantrel::Error when no reply could be had
  // (offline, refused, a certificate that does not verify). Safe to call
  // from any thread.
  virtual int send(const std::string& destination, const std::string& body, std::stop_token stop) = 0;
};

}  // namespace vantrel::crashreport
