// The Manager socket's protocol, spoken by the daemon's server and by its
// clients (the application's Manager, the vantrel-fp tool).
//
// Transport: a SOCK_STREAM Unix socket at socketPath(), in
// "$XDG_RUNTIME_DIR/vantrel" (a 0700 folder of the user). The server refuses
// (and logs) a peer of another uid; the client refuses a server of another uid.
//
// Exchange: one request per connection. The client sends one line, a JSON
// object {"method": "<name>", "params": {...}}; the server answers with zero
// or more progress lines {"progress": {"completed": n, "total": n}} and then
// one final line, {"result": <value>} or {"error": <error>}, and closes. A
// A request that reports events (observeMaterializedItems) sends notice lines
// {"notice": <value>} instead, for as long as the client stays connected.
// A line is UTF-8 JSON ended by "\n", at most kMaxLineBytes long (the "\n"
// not counted); a longer line ends the connection. A reply that would carry
// text that is not UTF-8 (a local name made on another system) carries
// U+FFFD in place of each broken sequence. Closing the connection before the final line cancels
// the request (shutting down only its sending side does not). A client that does not read its progress and notice lines as
// they come misses some: the server drops one the socket cannot take at once
// (a later progress line says more, and a notice says only that something
// changed, as the unread ones do), never a part of one.
//
// Errors travel as {"domain": "...", "code": n, "description": "...",
// "userInfo": {"key": "text", ...}} and are thrown again on the client as the
// same (domain, code): fp::Error for the File Provider domain, CocoaError,
// POSIXError, CancellationError, else vantrel::Error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace vantrel::host {

inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The error domain of broken exchanges (a line too long, not JSON, a reply
// without result or error).
inline constexpr std::string_view kProtocolErrorDomain = "Vantrel.HostProtocol";

class ProtocolError : public Error {
 public:
  explicit ProtocolError(std::string description);
};

// "$XDG_RUNTIME_DIR/vantrel", created 0700 when missing. Throws POSIXError:
// ENOENT when XDG_RUNTIME_DIR is unset or relative, EPERM when the folder is
// a link, not a folder, or not private to this user.
std::filesystem::path socketFolder();
// socketFolder() / "fileproviderd.sock".
std::filesystem::path socketPath();

// The uid of the process at the other end of a connected Unix socket.
uid_t peerUid(int fd);

nlohmann::json errorToJson(const std::exception_ptr& error);
// Throws the error `json` describes, as the class its domain names;
// ProtocolError when it lacks a domain or a code, or its description is not text.
[[noreturn]] void throwError(const nlohmann::json& json);

// One connected socket carrying lines. Not thread-safe; owns the descriptor.
class LineChannel {
 public:
  explicit LineChannel(int fd) noexcept : fd_(fd) {}
  ~LineChannel();
  LineChannel(LineChannel&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;

  int fd() const noexcept { return fd_; }

  // The next line without its "\n"; none at the end of the stream. Throws
  // ProtocolError for a line of more than kMaxLineBytes (its "\n" not
  // counted) or a stream that ends inside a line, CancellationError when
  // `stop` is requested, POSIXError (ETIMEDOUT once `timeout` has passed
  // without a whole line; none: no limit).
  std::optional<std::string> readLine(std::stop_token stop,
                                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Sends `line` and "\n". Throws POSIXError (EPIPE when the peer left).
  void writeLine(std::string_view line);
  // Whether the peer has closed its end (without reading anything).
  bool peerClosed() const;

 private:
  int fd_;
  std::string buffer_;  // received, not yet returned
};

}  // namespace vantrel::host
