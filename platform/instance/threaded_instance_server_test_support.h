// ThreadedInstanceServer: a running application's end of the single-instance
// socket without Qt, for tests that need a real application to answer on a
// real socket (the application's own server is a Qt object). It answers with
// the same RequestReceiver as the application does.
#pragma once

#include <filesystem>
#include <thread>

#include "platform/base/file_descriptor.h"
#include "platform/instance/request_receiver.h"

namespace vantrel::instance {

class ThreadedInstanceServer {
 public:
  // Listens at `socket`, which must not exist yet, and serves connections one
  // at a time on a thread of its own: the handlers run there. Connections of
  // another user are dropped unanswered. Throws POSIXError when it cannot
  // listen.
  ThreadedInstanceServer(std::filesystem::path socket, RequestHandlers handlers);
  // Stops serving, joins the thread and removes the socket file.
  ~ThreadedInstanceServer();
  ThreadedInstanceServer(const ThreadedInstanceServer&) = delete;
  ThreadedInstanceServer& operator=(const ThreadedInstanceServer&) = delete;

 private:
  void serve(std::stop_token stop);
  void answer(int connection, std::stop_token stop);

  std::filesystem::path socket_;  // the path listened at
  RequestHandlers handlers_;      // borrowed by each connection's receiver
  FileDescriptor listener_;       // the listening socket
  std::jthread thread_;           // accepts and answers until stopped
};

}  // namespace vantrel::instance
