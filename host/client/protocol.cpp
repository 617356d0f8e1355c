/*
 * Carries newline-ended lines over a connected Unix socket, finds the private folder the socket
 * lives in, and moves errors across as JSON. The channel keeps received bytes in a buffer between
 * reads, since one recv can bring part of a line or several lines. Errors are flattened to domain,
 * code and texts on one side and rebuilt on the other as a class chosen by domain.
 */
#include "host/client/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/descriptor_wait.h"
#include "platform/fileprovider/error.h"

namespace vantrel::host {

// Every ProtocolError has code 1. throwError has no case for this domain, so one sent over the
// socket arrives as a plain Error.
ProtocolError::ProtocolError(std::string description)
    : Error(std::string(kProtocolErrorDomain), 1, std::move(description)) {}

std::filesystem::path socketFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') throw POSIXError(ENOENT, "XDG_RUNTIME_DIR is not set");
  const std::filesystem::path folder = std::filesystem::path(runtime) / "vantrel";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw POSIXError(errno, folder.string());
  struct stat status {};
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR check. The mode may have
  // no group or other bits: 0750 & 0077 leaves 0050 and throws EPERM.
  if (::lstat(folder.c_str(), &status) != 0) throw POSIXError(errno, folder.string());
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 0077) != 0) {
    throw POSIXError(EPERM, folder.string() + " is not a private folder of this user");
  }
  return folder;
}

std::filesystem::path socketPath() { return socketFolder() / "fileproviderd.sock"; }

uid_t peerUid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    throw POSIXError(errno, "SO_PEERCRED");
  }
  return credentials.uid;
}

nlohmann::json errorToJson(const std::exception_ptr& error) {
  const ErrorView view = describeError(error);
  return {{"domain", view.domain},
          {"code", view.code},
          {"description", view.description},
          {"userInfo", view.userInfo}};
}

void throwError(const nlohmann::json& json) {
  if (!json.is_object() || !json.contains("domain") || !json["domain"].is_string() ||
      !json.contains("code") || !json["code"].is_number_integer()) {
    throw ProtocolError("The host sent an error without domain or code.");
  }
  // Checked here because value() below would throw the JSON library's own exception for a
  // description of another type.
  if (json.contains("description") && !json["description"].is_string()) {
    throw ProtocolError("The host sent an error whose description is not text.");
  }
  const std::string domain = json["domain"].get<std::string>();
  const auto code = json["code"].get<std::int64_t>();
  const std::string description = json.value("description", std::string());
  std::map<std::string, std::string> userInfo;
  if (json.contains("userInfo") && json["userInfo"].is_object()) {
    for (const auto& [key, value] : json["userInfo"].items()) {
      if (value.is_string()) userInfo[key] = value.get<std::string>();
    }
  }
  if (domain == fp::kErrorDomain) throw fp::Error(static_cast<fp::Error::Code>(code), userInfo);
  if (domain == kCancellationErrorDomain) throw CancellationError();
  if (domain == kCocoaErrorDomain) throw CocoaError(code, description, userInfo);
  if (domain == kPOSIXErrorDomain) throw POSIXError(static_cast<int>(code));  // its own description
  throw Error(domain, code, description, userInfo);
}

LineChannel::~LineChannel() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> LineChannel::readLine(std::stop_token stop,
                                                 std::optional<std::chrono::milliseconds> timeout) {
  // Fixed once for the whole line, so a peer that sends a byte at a time cannot extend it.
  const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  for (;;) {
    // Checked on what was received, whatever the size of the reads: a line
    // may not pass the limit, with or without its end in the buffer.
    const std::size_t end = buffer_.find('\n');
    // With kMaxLineBytes at 65536, a newline at index 65536 passes and one at 65537 throws.
    if ((end == std::string::npos ? buffer_.size() : end) > kMaxLineBytes) {
      throw ProtocolError("A line is longer than the protocol allows.");
    }
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      // Bytes after the newline stay for the next call, which returns a line already buffered
      // without waiting.
      buffer_.erase(0, end + 1);
      return line;
    }
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      // Rounded up, so 0.3 ms left waits 1 ms instead of counting as expired.
      left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left->count() <= 0 || waitForDescriptor(fd_, POLLIN, left, stop) == 0) {
        throw POSIXError(ETIMEDOUT, "No whole line arrived in time");
      }
    } else {
      waitForDescriptor(fd_, POLLIN, std::nullopt, stop);
    }
    char chunk[8192];
    const ssize_t received = ::recv(fd_, chunk, sizeof chunk, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) throw POSIXError(errno, "recv");
    if (received == 0) {
      if (buffer_.empty()) return std::nullopt;
      throw ProtocolError("The connection ended inside a line.");
    }
    buffer_.append(chunk, static_cast<std::size_t>(received));
  }
}

void LineChannel::writeLine(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL makes
    // a departed peer an EPIPE error instead of a SIGPIPE, which by default ends the process.
    const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) throw POSIXError(errno, "send");
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool LineChannel::peerClosed() const {
  // The timeout of 0 below makes poll return at once. Unread input alone sets only POLLIN, which
  // the mask leaves out, so it does not count as a close.
  pollfd entry{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace vantrel::host
