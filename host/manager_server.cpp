#include "host/manager_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "host/client/protocol.h"
#include "platform/base/descriptor_wait.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace vantrel::host {
namespace {

const log::Logger& logger() {
  static const log::Logger* instance = new log::Logger("com.vantrel.host", "manager");
  return *instance;
}

sockaddr_un addressOf(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof address.sun_path) throw POSIXError(ENAMETOOLONG, socket.string());
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
  return address;
}

// Whether a process accepts connections at `socket`.
bool someoneListens(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw POSIXError(errno, "socket");
  const bool listening = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return listening;
}

int listenAt(const std::filesystem::path& socket) {
  const sockaddr_un address = addressOf(socket);
  if (someoneListens(address)) throw POSIXError(EADDRINUSE, "Another file provider host is running");
  ::unlink(socket.c_str());  // left by a run that did not stop cleanly
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw POSIXError(errno, "socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socket.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    const int error = errno;
    ::close(fd);
    throw POSIXError(error, socket.string());
  }
  return fd;
}

// Lines of one connection, written from the handler's thread and from the
// threads that report progress; progress after the final line is dropped.
//
// A progress or notice line is sent without waiting: it comes from a thread
// the client does not own (a transfer, the change that a notice reports),
// which a client that stops reading must never hold. When the socket cannot
// take it now, it is dropped (a later progress line says more; a notice says
// that something changed, as do those still unread). A line the socket took
// only in part is finished before any other. The final line waits for the
// client to read, until the server stops.
class Replies {
 public:
  Replies(std::shared_ptr<LineChannel> channel, std::stop_token serverStopped)
      : channel_(std::move(channel)), serverStopped_(std::move(serverStopped)) {}

  void progress(std::int64_t completed, std::int64_t total) {
    send(nlohmann::json{{"progress", {{"completed", completed}, {"total", total}}}}, false);
  }
  void notice(const nlohmann::json& notice) { send(nlohmann::json{{"notice", notice}}, false); }
  // Throws when `line` cannot be sent as a line of the protocol (too long);
  // the request then still has its final line to give.
  void finish(const nlohmann::json& line) { send(line, true); }

 private:
  void send(const nlohmann::json& line, bool final) {
    // Text that is not UTF-8 (a local name made by another system) must not
    // make the reply vanish: it travels with U+FFFD in its place.
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kMaxLineBytes) {
      if (!final) return;  // a progress or notice line is not worth the request
      throw ProtocolError("The answer is longer than the protocol allows.");
    }
    text += '\n';
    std::unique_lock lock(mutex_);
    if (finished_ || gone_) return;
    if (!final) {
      try {
        if (sendNow(unsent_) && sendNow(text)) return;
        if (unsent_.empty()) unsent_ = std::move(text);  // taken in part: finished before any other line
      } catch (const POSIXError&) {
        gone_ = true;  // the client left; its request was cancelled with it
      }
      return;
    }
    finished_ = true;  // no other line from here on: the rest goes out without the lock
    std::string rest = std::move(unsent_) + text;
    lock.unlock();
    try {
      while (!sendNow(rest)) waitForDescriptor(channel_->fd(), POLLOUT, std::nullopt, serverStopped_);
    } catch (const POSIXError&) {
      // The client left; its request was cancelled with it.
    } catch (const CancellationError&) {
      // The server stops: a client that did not read gets no answer.
    }
  }

  // Sends what the socket takes of `bytes` now and removes it from `bytes`;
  // true when nothing is left. Throws POSIXError when the client left.
  bool sendNow(std::string& bytes) const {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(channel_->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (sent < 0) throw POSIXError(errno, "send");
      bytes.erase(0, static_cast<std::size_t>(sent));
    }
    return true;
  }

  std::mutex mutex_;
  const std::shared_ptr<LineChannel> channel_;
  const std::stop_token serverStopped_;
  std::string unsent_;  // the rest of a line the socket took in part
  bool finished_ = false;
  bool gone_ = false;
};

// Tells a connection that cannot be served why, without waiting for it, and closes it.
void refuse(int fd, const Error& why) {
  const std::string line = nlohmann::json{{"error", errorToJson(std::make_exception_ptr(why))}}.dump() + "\n";
  [[maybe_unused]] const ssize_t sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

// The request line as (method, params); throws ProtocolError.
std::pair<std::string, nlohmann::json> parseRequest(const std::string& line) {
  nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object() || !json.contains("method") || !json["method"].is_string()) {
    throw ProtocolError("The request is not a JSON object with a method.");
  }
  nlohmann::json params = json.value("params", nlohmann::json::object());
  if (!params.is_object()) throw ProtocolError("The request's params are not an object.");
  return {json["method"].get<std::string>(), std::move(params)};
}

}  // namespace

ManagerServer::ManagerServer(std::filesystem::path socket, Handler handler, ManagerServerLimits limits)
    : socket_(std::move(socket)), handler_(std::move(handler)), limits_(limits), listener_(listenAt(socket_)) {
  tasks_.spawn([this](std::stop_token stop) { acceptConnections(std::move(stop)); });
}

ManagerServer::~ManagerServer() { stop(); }

void ManagerServer::stop() {
  tasks_.cancelAll();
  tasks_.waitAll();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
    ::unlink(socket_.c_str());
  }
}

void ManagerServer::acceptConnections(std::stop_token stop) {
  try {
    for (;;) {
      waitForDescriptor(listener_, POLLIN, std::nullopt, stop);
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        admit(fd);
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the waiting client stays queued, and
        // polling again at once would only spin until something is freed.
        waitForDescriptor(listener_, 0, std::chrono::milliseconds(100), stop);
      }
      // Other failures: the client left before we took it.
    }
  } catch (const CancellationError&) {
  } catch (const std::exception& error) {
    logger().error("The Manager socket stopped accepting: %{public}s", {error.what()});
  }
}

void ManagerServer::admit(int fd) {
  if (connections_.fetch_add(1) >= limits_.maxConnections) {
    connections_.fetch_sub(1);
    refuse(fd, Error(std::string(kProtocolErrorDomain), kHostBusy,
                     "The file provider host is busy: too many connections are open."));
    return;
  }
  try {
    const auto started = tasks_.spawn([this, fd](std::stop_token own) {
      serve(fd, std::move(own));
      connections_.fetch_sub(1);
    });
    if (!started) {
      connections_.fetch_sub(1);
      ::close(fd);  // stopping
    }
  } catch (const std::exception& error) {
    connections_.fetch_sub(1);
    logger().error("A Manager connection cannot be served: %{public}s", {error.what()});
    refuse(fd, Error(std::string(kProtocolErrorDomain), kHostBusy,
                     std::string("The file provider host cannot serve the request now: ") + error.what()));
  }
}

void ManagerServer::serve(int fd, std::stop_token stop) {
  auto channel = std::make_shared<LineChannel>(fd);
  try {
    if (const uid_t uid = peerUid(fd); uid != ::geteuid()) {
      logger().error("Refused a Manager connection from uid %d", {std::to_string(uid)});
      return;
    }
    // Shared with the progress sink, which other threads may still hold.
    const auto replies = std::make_shared<Replies>(channel, stop);
    std::stop_source watcher;
    try {
      const std::optional<std::string> line = channel->readLine(stop, limits_.requestTimeout);
      if (!line) return;
      const auto [method, params] = parseRequest(*line);
      std::stop_source request;
      const std::stop_callback serverStopped(stop, [&] { request.request_stop(); });
      // Cancels the request when the client closes its end before the answer:
      // closed, not half-closed (a client that shuts its sending side down
      // once the request is sent, as socat and nc do, still waits for it).
      tasks_.spawn([channel, request, watched = watcher.get_token()](std::stop_token own) mutable {
        std::stop_source end;
        const std::stop_callback a(own, [&] { end.request_stop(); });
        const std::stop_callback b(watched, [&] { end.request_stop(); });
        try {
          waitForDescriptor(channel->fd(), 0, std::nullopt, end.get_token());  // POLLHUP: both ends shut
          request.request_stop();
        } catch (const std::exception&) {
        }
      });
      const ProgressSink progress = [replies](std::int64_t completed, std::int64_t total) {
        replies->progress(completed, total);
      };
      const NoticeSink notice = [replies](const nlohmann::json& value) { replies->notice(value); };
      replies->finish({{"result", handler_(method, params, progress, notice, request.get_token())}});
    } catch (...) {
      replies->finish({{"error", errorToJson(std::current_exception())}});
    }
    watcher.request_stop();
  } catch (const std::exception& error) {
    logger().error("A Manager connection failed: %{public}s", {error.what()});
  }
}

}  // namespace vantrel::host
