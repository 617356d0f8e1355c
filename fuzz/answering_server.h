// A stand-in for the daemon's end of the Manager socket, for targets of the
// clients' reading side: it answers every connection, after the request
// line, with the bytes the current input gives, and closes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_support.h"

namespace vantrel::fuzz {

// Listens on a socket in a private folder; answers every connection, after
// its request line, with the current answer's bytes.
class AnsweringServer {
 public:
  AnsweringServer() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(listener_ >= 0 && ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener_, 4) == 0,
            "the answering server listens");
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  ~AnsweringServer() {
    thread_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  const std::filesystem::path& socket() const { return socket_; }

  void setAnswer(std::string_view answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      skipRequestLine(connection);
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      // The client may hang up after the first final line: no SIGPIPE.
      std::string_view rest = answer;
      while (!rest.empty()) {
        const ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
      ::close(connection);
    }
  }

  static void skipRequestLine(int connection) {
    char byte = 0;
    while (::recv(connection, &byte, 1, 0) == 1 && byte != '\n') {
    }
  }

  vantrel::fuzz::TemporaryFolder folder_;
  std::filesystem::path socket_ = folder_.path() / "fileproviderd.sock";
  int listener_ = -1;
  std::mutex mutex_;
  std::string answer_;  // what the next connection is answered with
  std::jthread thread_;  // last: stops before the fields above go
};

// The one server of the process, started on first use.
inline AnsweringServer& answeringServer() {
  static AnsweringServer shared;
  return shared;
}

}  // namespace vantrel::fuzz
