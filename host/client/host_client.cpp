/*
 * Runs one request to the daemon over a fresh Unix socket. A call connects, checks which user's
 * process listens, writes the request line and then reads lines until a result returns or an error
 * throws, handing progress and notices to the caller's handlers on the way. The channel is local
 * to the call, so every way out, a throwing handler included, closes the connection.
 */
#include "host/client/host_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/client/protocol.h"

namespace vantrel::host {
namespace {

LineChannel connectTo(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its NUL, which the copy below includes: where sun_path has 108
  // bytes, 107 is the longest path that passes.
  if (socket.native().size() >= sizeof address.sun_path) throw POSIXError(ENAMETOOLONG, socket.string());
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
  // The channel owns the descriptor from here on, so each later throw closes it.
  LineChannel channel(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (channel.fd() < 0) throw POSIXError(errno, "socket");
  if (::connect(channel.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) {
      throw POSIXError(ECONNREFUSED, "The file provider host (vantrel-fileproviderd) is not running");
    }
    throw POSIXError(errno, "connect " + socket.string());
  }
  if (peerUid(channel.fd()) != ::geteuid()) {
    throw POSIXError(EPERM, "The file provider host's socket belongs to another user");
  }
  return channel;
}

nlohmann::json parseLine(const std::string& line) {
  // With exceptions off, text that is not JSON parses to a discarded value, which is no object and
  // so fails the same check.
  nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object()) throw ProtocolError("The host sent a line that is not a JSON object.");
  return json;
}

// The count under `key` of a progress line: 0 when missing; a count that
// is not an integer of 64 bits breaks the protocol.
std::int64_t progressCount(const nlohmann::json& progress, const char* key) {
  const auto it = progress.find(key);
  if (it == progress.end()) return 0;
  // 18446744073709551615 parses as an unsigned integer and would turn into -1 as int64_t, so
  // unsigned values above INT64_MAX are refused. 1.0 is a float and is refused too.
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
    return it->get<std::int64_t>();
  }
  throw ProtocolError("The host sent progress whose counts are not integers.");
}

}  // namespace

HostClient::HostClient(std::filesystem::path socket) : socket_(std::move(socket)) {}
HostClient::HostClient() : HostClient(socketPath()) {}

nlohmann::json HostClient::call(const std::string& method, const nlohmann::json& params,
                                const ProgressHandler& onProgress, const NoticeHandler& onNotice,
                                std::stop_token stop) const {
  if (stop.stop_requested()) throw CancellationError();
  LineChannel channel = connectTo(socket_);
  const nlohmann::json object = params.is_null() ? nlohmann::json::object() : params;
  channel.writeLine(nlohmann::json{{"method", method}, {"params", object}}.dump());
  for (;;) {
    const std::optional<std::string> line = channel.readLine(stop);
    if (!line) throw ProtocolError("The host closed the connection without an answer.");
    nlohmann::json reply = parseLine(*line);
    if (reply.contains("result")) return std::move(reply["result"]);
    if (reply.contains("error")) throwError(reply["error"]);
    if (reply.contains("notice")) {
      if (onNotice) onNotice(reply["notice"]);
      continue;
    }
    // A missing key gives null, which fails the object check. The counts are read even without a
    // handler, so a bad line fails either way.
    const nlohmann::json& progress = reply.value("progress", nlohmann::json());
    if (!progress.is_object()) throw ProtocolError("The host sent a line without result, error or progress.");
    const std::int64_t completed = progressCount(progress, "completed");
    const std::int64_t total = progressCount(progress, "total");
    if (onProgress) onProgress(completed, total);
  }
}

}  // namespace vantrel::host
