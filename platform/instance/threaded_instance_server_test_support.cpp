/*
 * Serves the single-instance socket from one background thread, handling a connection to its end
 * before accepting the next. The listener is bound before the thread starts, so a client can
 * connect as soon as the constructor returns. The stop token is passed to both waits, for a new
 * connection and for more bytes, and a CancellationError ends the thread.
 */
#include "platform/instance/threaded_instance_server_test_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "platform/base/descriptor_wait.h"
#include "platform/base/error.h"
#include "platform/instance/instance_socket.h"

namespace vantrel::instance {

namespace {

constexpr std::chrono::milliseconds kConnectionTimeout{5000};

FileDescriptor listenAt(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= because strcpy also writes the terminating zero: with the 108 bytes Linux
  // gives sun_path, the longest path accepted is 107.
  if (socket.native().size() >= sizeof address.sun_path) throw POSIXError(ENAMETOOLONG, "socket path");
  std::strcpy(address.sun_path, socket.c_str());
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw POSIXError(errno, "socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw POSIXError(errno, "bind " + socket.string());
  }
  if (::listen(fd.get(), 8) != 0) throw POSIXError(errno, "listen");
  return fd;
}

}  // namespace

ThreadedInstanceServer::ThreadedInstanceServer(std::filesystem::path socket, RequestHandlers handlers)
    : socket_(std::move(socket)), handlers_(std::move(handlers)), listener_(listenAt(socket_)) {
  // Started last, since the thread uses the listener and the handlers straight away; if listening
  // fails, no thread was ever started.
  thread_ = std::jthread([this](std::stop_token stop) { serve(std::move(stop)); });
}

ThreadedInstanceServer::~ThreadedInstanceServer() {
  // The stop has to come before the join, which would otherwise wait on a loop that does not end
  // by itself. The join in turn comes before the members it uses are destroyed.
  thread_.request_stop();
  thread_.join();
  std::error_code ignored;
  std::filesystem::remove(socket_, ignored);
}

void ThreadedInstanceServer::serve(std::stop_token stop) {
  try {
    for (;;) {
      waitForDescriptor(listener_.get(), POLLIN, std::nullopt, stop);
      const FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() < 0) continue;
      try {
        if (peerUid(connection.get()) == ::geteuid()) answer(connection.get(), stop);
      } catch (const POSIXError&) {
        // A client that left or stalled: serve the next one.
      }
    }
  } catch (const CancellationError&) {
  }
}

void ThreadedInstanceServer::answer(int connection, std::stop_token stop) {
  RequestReceiver receiver(handlers_);
  char chunk[4096];
  for (;;) {
    // A result of 0 means the time ran out; the connection is then dropped without a reply. The
    // limit applies to each wait anew.
    if (waitForDescriptor(connection, POLLIN, kConnectionTimeout, stop) == 0) return;
    const ssize_t count = ::recv(connection, chunk, sizeof chunk, 0);
    if (count <= 0) return;
    if (auto answer = receiver.receive(std::string_view(chunk, static_cast<std::size_t>(count)))) {
      ::send(connection, answer->reply.data(), answer->reply.size(), MSG_NOSIGNAL);
      ::shutdown(connection, SHUT_RDWR);
      // Runs after the shutdown, so the client sees the end of the stream even while a slow
      // handler is still working.
      if (answer->afterReply) answer->afterReply();
      return;
    }
  }
}

}  // namespace vantrel::instance
