// InstanceServer: the running application's end of the single-instance
// socket (platform/instance): another process of the same user hands it the
// URLs the desktop opened it with and exits, or has it put a text (a share
// link) on the clipboard, which a process without a window cannot own.
//
// Each connection must come from the user's own uid and send one valid
// request within kConnectionTimeout; every connection is answered alike by an
// instance::RequestReceiver. A request of an unknown kind is answered
// "unsupported", a malformed or oversized one "refused", and in both cases
// nothing is acted on. Received URLs go to the handler in order, on the GUI
// thread, after the reply was written. A clipboard text is set on the GUI
// thread before the reply, which says whether it was set. Nothing is logged
// about URLs or texts.
#pragma once

#include <QLocalServer>
#include <QObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/instance/request_receiver.h"

namespace vantrel {

class InstanceServer : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kConnectionTimeout{5000};
  using Handler = std::function<void(const std::vector<std::string>& urls)>;
  // Puts `text` on the desktop's clipboard; false when it could not. GUI
  // thread; must not log `text`.
  using ClipboardSetter = std::function<bool(const std::string& text)>;

  // Sets Qt's clipboard (QGuiApplication::clipboard()) and reads it back;
  // false without a QGuiApplication or when the clipboard does not hold
  // `text` afterwards.
  static bool setQtClipboardText(const std::string& text);

  // `setClipboardText` is the program's clipboard; tests give their own.
  explicit InstanceServer(Handler handler, ClipboardSetter setClipboardText = setQtClipboardText,
                          QObject* parent = nullptr);

  // Listens at `socket` (user-only). A socket file that no process answers
  // on is left from an earlier run and replaced; false when another instance
  // answers there or listening fails.
  bool listen(const std::filesystem::path& socket);

  // What a "reopen" request (the program started again without URLs) does,
  // on the GUI thread after the reply; without one such a request is
  // answered "unsupported". Set before listen().
  void onReopen(std::function<void()> reopen) { handlers_.reopen = std::move(reopen); }
  // What becomes of the activation token an "open" or "reopen" request
  // carries, on the GUI thread just before it is acted on. Set before listen().
  void onActivationToken(std::function<void(const std::string&)> activate) { handlers_.activate = std::move(activate); }

 private:
  void accept();

  instance::RequestHandlers handlers_;  // borrowed by every connection's receiver
  QLocalServer server_;                 // after handlers_: its connections go first
};

}  // namespace vantrel
