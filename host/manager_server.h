// ManagerServer: the daemon's end of the Manager socket (see
// host/client/protocol.h for the exchange).
//
// It listens at a socket path, refuses (and logs) a peer whose uid is not the
// daemon's own, reads one request line of at most kMaxLineBytes, runs the
// handler with a progress sink and a stop token, and writes the progress
// lines and the final line. The handler's stop token is requested when the
// client closes its end (it gave the request up) or the server stops.
//
// Bounded: at most `maxConnections` connections are served at once (one more
// gets an error line saying the host is busy, and is closed), a connection
// that sends no whole request line within `requestTimeout` is closed, and a
// connection that cannot be served (no thread, no descriptor) is dropped
// while the server goes on accepting.
//
// Owns its work: every connection runs in its task set, and stop() (or the
// destructor) cancels the handlers, joins every thread, closes the listening
// socket and removes the socket file. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/task_set.h"

namespace vantrel::host {

// Reports progress of the running request; thread-safe, may be called from any thread.
using ProgressSink = std::function<void(std::int64_t completed, std::int64_t total)>;
// Sends one notice line of the running request; thread-safe, may be called from any thread.
using NoticeSink = std::function<void(const nlohmann::json& notice)>;

struct ManagerServerLimits {
  std::size_t maxConnections = 256;
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
};

// The code (in kProtocolErrorDomain) of the error line a connection beyond
// the limit receives.
inline constexpr int kHostBusy = 3;

class ManagerServer {
 public:
  // Runs one request and returns its result; throws its error.
  using Handler = std::function<nlohmann::json(const std::string& method, const nlohmann::json& params,
                                               const ProgressSink& progress, const NoticeSink& notice,
                                               std::stop_token stop)>;

  // Binds `socket` (its folder must exist and be private) and starts
  // accepting. A socket file left by an earlier run is replaced; a daemon
  // still listening there makes this throw POSIXError EADDRINUSE. Throws
  // POSIXError for the socket calls.
  ManagerServer(std::filesystem::path socket, Handler handler, ManagerServerLimits limits = {});
  ~ManagerServer();
  ManagerServer(const ManagerServer&) = delete;
  ManagerServer& operator=(const ManagerServer&) = delete;

  // Stops accepting, cancels running requests and waits for them. Later calls
  // change nothing. Must not run inside a handler.
  void stop();

 private:
  void acceptConnections(std::stop_token stop);
  void serve(int fd, std::stop_token stop);
  // Starts serving `fd` (owned from here on), or refuses it.
  void admit(int fd);

  const std::filesystem::path socket_;
  const Handler handler_;
  const ManagerServerLimits limits_;
  std::atomic<std::size_t> connections_ = 0;  // being served
  int listener_ = -1;  // closed by stop()
  TaskSet tasks_;      // the accept loop and one piece per connection
};

}  // namespace vantrel::host
