/*
 * Finds the private folder and path of the instance's socket, and acts as the client that delivers
 * requests there. handOverStart splits a start into requests, and each goes through sendWithToken
 * and sendToRunningInstance to deliver, which uses a new connection for one frame and one reply. A
 * missing listener is reported as a return value so that the caller can try again; other failures
 * are exceptions, except that a refused reopen counts as delivered.
 */
#include "platform/instance/instance_socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/base/file_descriptor.h"

namespace vantrel::instance {

namespace {

constexpr mode_t kFolderMode = 0700;

void checkOwnFolder(const std::filesystem::path& folder) {
  struct stat status {};
  // lstat does not follow a symbolic link, so a link to a folder fails the directory test below.
  if (::lstat(folder.c_str(), &status) != 0) throw POSIXError(errno, "lstat " + folder.string());
  // The permission bits must be exactly 0700: 0750 is refused for being too open, and 0500 as
  // well.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 0777) != kFolderMode) {
    throw POSIXError(EPERM, folder.string() + " is not a private folder of this user");
  }
}

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Waits until `fd` is ready for `events`, within `timeout`.
void await(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  int ready = 0;
  do {
    // A hang-up or socket error also counts as ready; the send or recv that follows then reports
    // it. A wait interrupted by a signal starts again with the full timeout.
    ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) throw POSIXError(errno, "poll");
  if (ready == 0) throw POSIXError(ETIMEDOUT, "the application did not answer in time");
}

void writeAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  while (!bytes.empty()) {
    // The timeout applies to each wait, here and in readReply, so a whole exchange can take longer
    // than one timeout.
    await(fd, POLLOUT, timeout);
    // MSG_NOSIGNAL turns writing to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process. send may take part of the bytes, and the loop goes on
    // with the rest.
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw POSIXError(errno, "send");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string readReply(int fd, std::chrono::milliseconds timeout) {
  FrameReader reader;
  char chunk[512];
  for (;;) {
    // Asked before waiting, so a reply that is already complete in the buffer is returned without
    // another poll.
    if (auto payload = reader.next()) return *payload;
    await(fd, POLLIN, timeout);
    const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) throw POSIXError(errno, "recv");
    if (received == 0) throw ProtocolError("The application closed the connection without a reply.");
    reader.feed(std::string_view(chunk, static_cast<std::size_t>(received)));
  }
}

sockaddr_un addressOf(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = socket.native();
  // The comparison is >= because the terminating zero needs a place too: with Linux's 108-byte
  // sun_path, 107 bytes is the longest path.
  if (text.size() >= sizeof address.sun_path) throw POSIXError(ENAMETOOLONG, "socket path");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

}  // namespace

std::filesystem::path socketDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') throw POSIXError(ENOENT, "XDG_RUNTIME_DIR is not set");
  const std::filesystem::path folder = std::filesystem::path(runtime) / "vantrel";
  // An existing folder is fine at this point. Whether it was made now or found, checkOwnFolder
  // then verifies its type, owner and mode.
  if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    throw POSIXError(errno, "mkdir " + folder.string());
  }
  checkOwnFolder(folder);
  return folder;
}

std::filesystem::path socketPath(std::string_view name) {
  // The allowed characters leave out the slash, so the name cannot lead out of the folder.
  if (name.empty() || name.size() > 64 || name == "." || name == ".." ||
      !std::ranges::all_of(name, isNameCharacter)) {
    throw std::invalid_argument("invalid instance socket name");
  }
  std::filesystem::path path = socketDirectory() / (std::string(name) + ".sock");
  // Called for its length check alone, so that a path too long fails here and not at the first
  // connection.
  addressOf(path);
  return path;
}

uid_t peerUid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) throw POSIXError(errno, "SO_PEERCRED");
  return credentials.uid;
}

namespace {

// A socket connected to `socket`; none when nobody listens there.
std::optional<FileDescriptor> connectTo(const std::filesystem::path& socket) {
  const sockaddr_un address = addressOf(socket);
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw POSIXError(errno, "socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody listens
    // on it, as after a crash.
    if (errno == ENOENT || errno == ECONNREFUSED) return std::nullopt;
    throw POSIXError(errno, "connect");
  }
  return fd;
}

}  // namespace

bool instanceIsListening(const std::filesystem::path& socket) { return connectTo(socket).has_value(); }

namespace {

// Sends the request `frame` and checks that the application accepted it.
Delivery deliver(const std::filesystem::path& socket, const std::string& frame, std::chrono::milliseconds timeout) {
  const std::optional<FileDescriptor> connection = connectTo(socket);
  if (!connection) return Delivery::noListener;
  const FileDescriptor& fd = *connection;
  // Checked before the first byte is written, so a request with its URLs does not reach another
  // user's process.
  if (peerUid(fd.get()) != ::geteuid()) throw POSIXError(EPERM, "the instance socket belongs to another user");
  writeAll(fd.get(), frame, timeout);
  if (decodeReply(readReply(fd.get(), timeout)) != ReplyStatus::accepted) {
    throw ProtocolError("The application refused the request.");
  }
  return Delivery::delivered;
}

}  // namespace

Delivery sendToRunningInstance(const std::filesystem::path& socket, const OpenURLs& request,
                               std::chrono::milliseconds timeout) {
  return deliver(socket, encodeRequest(request), timeout);
}

Delivery sendToRunningInstance(const std::filesystem::path& socket, const SetClipboardText& request,
                               std::chrono::milliseconds timeout) {
  return deliver(socket, encodeRequest(request), timeout);
}

Delivery sendToRunningInstance(const std::filesystem::path& socket, const Reopen& request,
                               std::chrono::milliseconds timeout) {
  return deliver(socket, encodeRequest(request), timeout);
}

namespace {

// Sends `request`, and once more without its activation token when the
// instance refuses the one it has.
template <class Request>
Delivery sendWithToken(const std::filesystem::path& socket, Request request, std::chrono::milliseconds timeout) {
  try {
    return sendToRunningInstance(socket, request, timeout);
  } catch (const ProtocolError&) {
    // Without a token the second attempt would be identical, so the error goes on to the caller. A
    // token that breaks the rules also ends up here, as encodeRequest throws before connecting,
    // and the request is then sent without it.
    if (!request.activationToken) throw;
  }
  request.activationToken.reset();
  return sendToRunningInstance(socket, request, timeout);
}

}  // namespace

Delivery handOverStart(const std::filesystem::path& socket, const std::vector<std::string>& urls,
                       const std::optional<std::string>& activationToken, std::chrono::milliseconds timeout) {
  if (urls.empty()) {
    try {
      return sendWithToken(socket, Reopen{activationToken}, timeout);
    } catch (const ProtocolError&) {
      // By now the request has been tried without a token, and that form encodes without error, so
      // the ProtocolError comes from the exchange with a listener. An instance is running, which
      // is enough for a start without URLs.
      return Delivery::delivered;
    }
  }
  // Sends the URLs in order, at most four per request: ten go as 4, 4 and 2, each with the same
  // token.
  for (std::size_t first = 0; first < urls.size(); first += kMaxURLs) {
    const auto begin = urls.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = urls.begin() + static_cast<std::ptrdiff_t>(std::min(urls.size(), first + kMaxURLs));
    if (sendWithToken(socket, OpenURLs{{begin, end}, activationToken}, timeout) == Delivery::noListener) {
      // Nothing was delivered yet, so the caller may repeat the whole call. After an accepted
      // batch a repeat would open its URLs twice, hence the exception instead.
      if (first == 0) return Delivery::noListener;
      throw POSIXError(ECONNREFUSED, "the running instance went away");
    }
  }
  return Delivery::delivered;
}

}  // namespace vantrel::instance
