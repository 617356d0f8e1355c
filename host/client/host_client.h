// HostClient: one call to the daemon over the Manager socket (protocol.h).
//
// Each call opens its own connection, so calls from any number of threads run
// independently; stopping a call's token closes its connection, which cancels
// the request in the daemon. Stateless apart from the socket path; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

namespace vantrel::host {

// Progress of a running request: units completed of a total.
using ProgressHandler = std::function<void(std::int64_t completed, std::int64_t total)>;
// A notice of a running request that reports events.
using NoticeHandler = std::function<void(const nlohmann::json& notice)>;

class HostClient {
 public:
  // Talks to the daemon at `socket` (socketPath() by default).
  explicit HostClient(std::filesystem::path socket);
  HostClient();

  // Sends {"method", "params"} and returns the result. Progress lines go to
  // `onProgress`, notice lines to `onNotice` (when given), on the calling thread. Throws the daemon's
  // error as protocol.h describes; POSIXError ECONNREFUSED (with a text that
  // names the daemon) when no daemon listens; POSIXError EPERM when the
  // listener belongs to another user; ProtocolError for a broken reply;
  // CancellationError when `stop` is requested first.
  nlohmann::json call(const std::string& method, const nlohmann::json& params,
                      const ProgressHandler& onProgress, const NoticeHandler& onNotice, std::stop_token stop) const;
  nlohmann::json call(const std::string& method, const nlohmann::json& params,
                      const ProgressHandler& onProgress, std::stop_token stop) const {
    return call(method, params, onProgress, nullptr, std::move(stop));
  }
  nlohmann::json call(const std::string& method, const nlohmann::json& params,
                      std::stop_token stop) const {
    return call(method, params, nullptr, std::move(stop));
  }

  const std::filesystem::path& socket() const noexcept { return socket_; }

 private:
  std::filesystem::path socket_;
};

}  // namespace vantrel::host
