// InstanceServer: the running application's end of the single-instance
// socket (platform/instance): another process of the same user hands it the
// URLs the desktop opened it with, and exits.
//
// Each connection must come from the user's own uid and send one valid
// request within kConnectionTimeout; a request of an unknown kind is answered
// "unsupported", a malformed or oversized one "refused", and in both cases
// nothing is handed on. Received URLs go to the handler in order, on the GUI
// thread, after the reply was written. Nothing is logged about their
// contents.
#pragma once

#include <QLocalServer>
#include <QObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vantrel {

class InstanceServer : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kConnectionTimeout{5000};
  using Handler = std::function<void(const std::vector<std::string>& urls)>;

  explicit InstanceServer(Handler handler, QObject* parent = nullptr);

  // Listens at `socket` (user-only). A socket file that no process answers
  // on is left from an earlier run and replaced; false when another instance
  // answers there or listening fails.
  bool listen(const std::filesystem::path& socket);

 private:
  void accept();

  Handler handler_;
  QLocalServer server_;
};

}  // namespace vantrel
